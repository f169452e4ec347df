#include "web/web.h"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "fileio/fileio.h"
#include "playlist/playlist.h"
#include "rtsp/sdp.h"
#include "web/live.h"
#include "web/recordings.h"

// The page and the player, compiled in (web-resources.c).
extern "C" GResource *web_get_resource(void);
extern "C" void web_register_resource(void);

namespace {

// Connections at once, and from one address.
constexpr size_t MAX_CONNECTIONS = 512;
constexpr size_t MAX_CONNECTIONS_PER_CLIENT = 64;
// Requests of one address waiting at once for a part or a segment.
constexpr size_t MAX_WAITING_PER_CLIENT = 16;
// A connection over the limits is answered 503 if it sends a request head
// within this time, and is closed after it.
constexpr gint64 REFUSED_GRACE = gint64{2} * G_USEC_PER_SEC;
// Failed logins of one address within LOGIN_WINDOW before its requests are
// answered 429 until the oldest of them is LOGIN_WINDOW old; addresses
// remembered at most.
constexpr size_t LOGIN_FAILURES = 5;
constexpr gint64 LOGIN_WINDOW = gint64{60} * G_USEC_PER_SEC;
constexpr size_t LOGIN_ADDRESSES = 10000;
// A connection that has not sent a whole request head this long after it
// began one (or after its previous request), or that has taken none of a
// response's bytes for this long, is closed.
constexpr gint64 READ_TIMEOUT = gint64{15} * G_USEC_PER_SEC;
constexpr gint64 WRITE_TIMEOUT = gint64{15} * G_USEC_PER_SEC;
// Request heads larger than this are refused (libsoup drops the
// connection past 64 KiB).
constexpr gsize MAX_HEADER_BYTES = gsize{16} * 1024;
// Files larger than this are not served (segments are a few megabytes).
constexpr gint64 MAX_FILE = gint64{256} * 1024 * 1024;

// Not among libsoup's names.
constexpr guint STATUS_TOO_MANY_REQUESTS = 429;
constexpr guint STATUS_HEADERS_TOO_LARGE = 431;

const char *const PLAYLIST_TYPE = "application/vnd.apple.mpegurl";
const char *const SEGMENT_TYPE = "video/mp2t";
const char *const NO_CACHE = "no-cache";
const char *const SEGMENT_CACHE = "public, max-age=300, immutable";
const char *const PART_CACHE = "public, max-age=60, immutable";
const char *const ALLOWED_METHODS = "GET, HEAD, OPTIONS";
// The request headers a page of another origin may send.
const char *const ALLOWED_HEADERS = "Authorization, Range, If-None-Match, If-Modified-Since";
// Byte ranges of one request answered as such (after merging those that
// overlap or touch); more get the whole body.
constexpr int MAX_RANGES = 16;
// What a request is answered before its handler looks at it (set by the
// authentication filter, which runs first).
const char *const REFUSAL = "vidstow-refusal";

void unref_bytes(GBytes *bytes) {
  if (bytes != nullptr)
    g_bytes_unref(bytes);
}

using bytes_ref = std::shared_ptr<GBytes>;

bytes_ref wrap(GBytes *bytes) {
  return bytes_ref(bytes, unref_bytes);
}

struct sending_t;

// One accepted connection (the record is freed when libsoup lets go of its
// socket).
struct connection_t {
  GSocket *socket = nullptr; // not owned
  std::string client;        // the peer's address
  bool refused = false;      // over the limits: closed at once
  bool in_request = false;   // a request head has been read, no response finished
  bool reading = true;       // waiting for a request head
  gint64 since = 0;          // monotonic µs of the latest progress
  int waiting = 0;           // paused requests
  // The segment file going out by sendfile, if any (server_t::sending owns it).
  sending_t *sending = nullptr;
};

// A request paused until a camera's playlist or part has what it asks.
struct waiter_t {
  SoupServerMessage *msg = nullptr; // owned reference
  std::string camera;
  std::string client;
  bool part_fetch = false; // a part (else the low-latency playlist)
  bool tune_in = false;    // a first load of the playlist (no _HLS_msn)
  uint64_t msn = 0;
  int64_t part = -1;
  uint64_t file = 0;
  uint32_t index = 0;
  guint timer = 0;
  gulong finished = 0;
};

// The failed logins of one address within the last LOGIN_WINDOW.
struct login_failures_t {
  std::deque<gint64> times; // monotonic µs, oldest first, at most LOGIN_FAILURES
  bool said = false;        // its refusal logged
};

// A segment file as last read, served again while the file is the same.
struct cached_file_t {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  bytes_ref bytes;
};

// Segment files kept in memory, at most this many bytes: the few that the
// viewers of a camera ask for at the same time.
constexpr size_t FILE_CACHE_BYTES = size_t{32} * 1024 * 1024;

// Everything here belongs to the main loop.
struct server_t {
  http_settings_t settings;
  web_source_t source;
  SoupServer *soup = nullptr;
  SoupAuthDomain *auth = nullptr;
  guint sweep = 0;
  std::map<GSocket *, connection_t *> connections;
  std::map<std::string, size_t> per_client;                         // connections by address
  std::map<std::string, live_camera_t> live;                        // by camera name
  std::map<std::string, std::pair<uint64_t, std::string>> rendered; // generation, text
  std::list<waiter_t *> waiters;
  std::map<std::string, cached_file_t> files; // by camera/name
  std::list<std::string> file_order;          // oldest first
  size_t file_bytes = 0;
  std::list<sending_t *> sending;                 // segment files going out by sendfile
  std::vector<GInetAddressMask *> trusted;        // owned: http-trusted-proxies
  std::map<std::string, login_failures_t> logins; // by client address
};

server_t *web = nullptr;

std::string address_text(GSocketAddress *address) {
  if (address == nullptr || !G_IS_INET_SOCKET_ADDRESS(address))
    return {};
  g_autofree gchar *ip =
      g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address)));
  return ip != nullptr ? ip : "";
}

connection_t *connection_of(SoupServerMessage *msg) {
  auto it = web->connections.find(soup_server_message_get_socket(msg));
  return it != web->connections.end() ? it->second : nullptr;
}

bool trusted_proxy(GInetAddress *address) {
  for (GInetAddressMask *mask : web->trusted)
    if (g_inet_address_mask_matches(mask, address))
      return true;
  return false;
}

bool trusted_peer(GSocketAddress *address) {
  return address != nullptr && G_IS_INET_SOCKET_ADDRESS(address) &&
         trusted_proxy(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address)));
}

// The address a request comes from: its peer's, or, where the peer is a
// trusted proxy, the last address of X-Forwarded-For that is not one itself
// (each proxy adds its own peer at the end; what comes before a client's
// entry is the client's to write, and is not believed). An entry that is
// not an IP address ends the walk at the proxy that passed it on.
std::string client_of(SoupServerMessage *msg) {
  GSocketAddress *remote = soup_server_message_get_remote_address(msg);
  std::string client = address_text(remote);
  if (!trusted_peer(remote))
    return client;
  const char *forwarded =
      soup_message_headers_get_list(soup_server_message_get_request_headers(msg), "X-Forwarded-For");
  if (forwarded == nullptr)
    return client;
  GSList *hops = soup_header_parse_list(forwarded);
  std::vector<const char *> order;
  for (GSList *l = hops; l != nullptr; l = l->next)
    order.push_back(static_cast<const char *>(l->data));
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    g_autoptr(GInetAddress) hop = g_inet_address_new_from_string(*it);
    if (hop == nullptr)
      break;
    g_autofree gchar *text = g_inet_address_to_string(hop);
    client = text;
    if (!trusted_proxy(hop))
      break;
  }
  soup_header_free_list(hops);
  return client;
}

bool camera_in_force(const std::string &name) {
  if (web->source.cameras == nullptr)
    return false;
  for (const web_camera_t &camera : web->source.cameras())
    if (camera.name == name)
      return true;
  return false;
}

std::shared_ptr<const settings_t> settings_in_force() {
  std::shared_ptr<const settings_t> settings;
  if (web->source.settings != nullptr)
    settings = web->source.settings();
  return settings != nullptr ? settings : std::make_shared<const settings_t>();
}

// --- Files below basedir ---------------------------------------------------

bool same_file(const cached_file_t &cached, const struct stat &st) {
  return cached.dev == st.st_dev && cached.ino == st.st_ino && cached.size == st.st_size &&
         cached.mtime.tv_sec == st.st_mtim.tv_sec && cached.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

void cache_file(const std::string &key, const struct stat &st, GBytes *bytes) {
  auto old = web->files.find(key);
  if (old != web->files.end()) {
    web->file_bytes -= g_bytes_get_size(old->second.bytes.get());
    web->files.erase(old);
    web->file_order.remove(key);
  }
  cached_file_t cached;
  cached.dev = st.st_dev;
  cached.ino = st.st_ino;
  cached.size = st.st_size;
  cached.mtime = st.st_mtim;
  cached.bytes = wrap(g_bytes_ref(bytes));
  web->file_bytes += g_bytes_get_size(bytes);
  web->files[key] = cached;
  web->file_order.push_back(key);
  while (web->file_bytes > FILE_CACHE_BYTES && !web->file_order.empty()) {
    auto it = web->files.find(web->file_order.front());
    web->file_bytes -= g_bytes_get_size(it->second.bytes.get());
    web->files.erase(it);
    web->file_order.pop_front();
  }
}

// Opens the file name of the camera's directory: the directory is not
// reached through a link but one the operator made (see
// open_directory_or_link_at), the file never through a link; only a regular
// file of at most MAX_FILE bytes is taken. Returns -1 when there is none.
int open_camera_file(const std::string &camera, const std::string &name, struct stat *st) {
  int base = open(settings_in_force()->basedir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base < 0)
    return -1;
  int dir = open_directory_or_link_at(base, camera, nullptr);
  close(base);
  if (dir < 0)
    return -1;
  int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  close(dir);
  if (fd < 0)
    return -1;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_size > MAX_FILE) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads the file name of the camera's directory (as open_camera_file finds
// it). Returns null when there is none to read. A cacheable file (a segment)
// that has not changed since it was last read is not read again.
GBytes *read_camera_file(const std::string &camera, const std::string &name, bool cacheable) {
  struct stat st {};
  int fd = open_camera_file(camera, name, &st);
  if (fd < 0)
    return nullptr;
  std::string key = camera + "/" + name;
  if (cacheable) {
    auto it = web->files.find(key);
    if (it != web->files.end() && same_file(it->second, st)) {
      close(fd);
      return g_bytes_ref(it->second.bytes.get());
    }
  }
  auto size = static_cast<size_t>(st.st_size);
  auto *data = static_cast<char *>(g_malloc(size > 0 ? size : 1));
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  GBytes *bytes = g_bytes_new_take(data, got);
  if (cacheable && got == size)
    cache_file(key, st, bytes);
  return bytes;
}

// --- Responses ---------------------------------------------------------------

void common_headers(SoupServerMessage *msg) {
  SoupMessageHeaders *headers = soup_server_message_get_response_headers(msg);
  if (!web->settings.cors.empty())
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin", web->settings.cors.c_str());
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
}

void respond_status(SoupServerMessage *msg, guint status) {
  common_headers(msg);
  const char *phrase = status == STATUS_TOO_MANY_REQUESTS   ? "Too Many Requests"
                       : status == STATUS_HEADERS_TOO_LARGE ? "Request Header Fields Too Large"
                                                            : soup_status_get_phrase(status);
  soup_server_message_set_status(msg, status, phrase);
  SoupMessageHeaders *headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Cache-Control", NO_CACHE);
  std::string text = std::string(phrase) + "\n";
  soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text.data(),
                                   text.size());
}

// The headers of an answer with a body: the common ones, its caching and
// type, and whether byte ranges may be asked. Returns the headers.
SoupMessageHeaders *body_headers(SoupServerMessage *msg, const char *type, const char *cache, bool ranges) {
  common_headers(msg);
  SoupMessageHeaders *headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Cache-Control", cache);
  soup_message_headers_set_content_type(headers, type, nullptr);
  if (ranges)
    soup_message_headers_replace(headers, "Accept-Ranges", "bytes");
  return headers;
}

// What lets a cache revalidate a body that never changes under its name.
struct validators_t {
  std::string etag;          // quoted
  std::string last_modified; // an HTTP date
  gint64 modified = 0;       // Unix seconds
};

validators_t validators_of(const std::string &tag, gint64 modified) {
  validators_t v;
  v.etag = "\"" + tag + "\"";
  v.modified = modified;
  g_autoptr(GDateTime) time = g_date_time_new_from_unix_utc(modified);
  if (time != nullptr) {
    g_autofree char *text = soup_date_time_to_string(time, SOUP_DATE_HTTP);
    v.last_modified = text != nullptr ? text : "";
  }
  return v;
}

// Sets the validators on the answer; true when the request's conditions
// say the client has the body already (If-None-Match, or without it
// If-Modified-Since): then the answer is 304, without a body.
bool answer_not_modified(SoupServerMessage *msg, SoupMessageHeaders *headers, const validators_t &v) {
  soup_message_headers_replace(headers, "ETag", v.etag.c_str());
  if (!v.last_modified.empty())
    soup_message_headers_replace(headers, "Last-Modified", v.last_modified.c_str());
  SoupMessageHeaders *request = soup_server_message_get_request_headers(msg);
  bool same = false;
  if (const char *match = soup_message_headers_get_list(request, "If-None-Match")) {
    GSList *tags = soup_header_parse_list(match);
    for (GSList *l = tags; l != nullptr && !same; l = l->next) {
      const char *tag = static_cast<const char *>(l->data);
      if (g_str_has_prefix(tag, "W/"))
        tag += 2;
      same = strcmp(tag, "*") == 0 || v.etag == tag;
    }
    soup_header_free_list(tags);
  } else if (const char *since = soup_message_headers_get_one(request, "If-Modified-Since")) {
    g_autoptr(GDateTime) date = soup_date_time_new_from_http_string(since);
    same = date != nullptr && !v.last_modified.empty() && v.modified <= g_date_time_to_unix(date);
  }
  if (same)
    soup_server_message_set_status(msg, SOUP_STATUS_NOT_MODIFIED, nullptr);
  return same;
}

// The byte ranges asked for in a body of size bytes, in order, those that
// overlap or touch merged: empty when none is asked (or more than
// MAX_RANGES are: then the whole body is the answer); false when none of
// them can be satisfied.
bool ranges_asked(SoupServerMessage *msg, gsize size, std::vector<std::pair<gsize, gsize>> *ranges) {
  SoupMessageHeaders *request = soup_server_message_get_request_headers(msg);
  if (soup_message_headers_get_one(request, "Range") == nullptr)
    return true;
  SoupRange *list = nullptr;
  int n = 0;
  bool satisfiable = soup_message_headers_get_ranges(request, static_cast<goffset>(size), &list, &n);
  // A last byte past the end means the end.
  for (int i = 0; satisfiable && i < n; i++) {
    list[i].end = std::min<goffset>(list[i].end, static_cast<goffset>(size) - 1);
    satisfiable = list[i].start >= 0 && list[i].start <= list[i].end;
    if (satisfiable)
      ranges->emplace_back(static_cast<gsize>(list[i].start), static_cast<gsize>(list[i].end));
  }
  if (list != nullptr)
    soup_message_headers_free_ranges(request, list);
  if (!satisfiable || ranges->empty()) {
    ranges->clear();
    return false;
  }
  std::sort(ranges->begin(), ranges->end());
  std::vector<std::pair<gsize, gsize>> merged;
  for (const auto &range : *ranges) {
    if (!merged.empty() && range.first <= merged.back().second + 1)
      merged.back().second = std::max(merged.back().second, range.second);
    else
      merged.push_back(range);
  }
  *ranges = std::move(merged);
  if (ranges->size() > static_cast<size_t>(MAX_RANGES))
    ranges->clear();
  return true;
}

// A whole body, or the byte ranges asked for where ranges apply: one as
// such, several as multipart/byteranges, alike for GET and HEAD. With
// validators, a client that has the body already is answered 304.
void respond_bytes(SoupServerMessage *msg, const char *type, const char *cache, GBytes *bytes, bool ranges,
                   const validators_t *validators = nullptr) {
  SoupMessageHeaders *headers = body_headers(msg, type, cache, ranges);
  if (validators != nullptr && answer_not_modified(msg, headers, *validators))
    return;
  gsize size = g_bytes_get_size(bytes);
  std::vector<std::pair<gsize, gsize>> asked;
  if (ranges && !ranges_asked(msg, size, &asked)) {
    g_autofree gchar *range = g_strdup_printf("bytes */%" G_GSIZE_FORMAT, size);
    soup_message_headers_replace(headers, "Content-Range", range);
    soup_server_message_set_status(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, nullptr);
    return;
  }
  SoupMessageBody *body = soup_server_message_get_response_body(msg);
  if (asked.size() == 1) {
    gsize start = asked[0].first;
    gsize end = asked[0].second;
    soup_message_headers_set_content_range(headers, static_cast<goffset>(start), static_cast<goffset>(end),
                                           static_cast<goffset>(size));
    g_autoptr(GBytes) slice = g_bytes_new_from_bytes(bytes, start, end - start + 1);
    soup_server_message_set_status(msg, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
    soup_message_body_append_bytes(body, slice);
    return;
  }
  if (asked.size() > 1) {
    SoupMultipart *multipart = soup_multipart_new("multipart/byteranges");
    for (const auto &range : asked) {
      SoupMessageHeaders *part = soup_message_headers_new(SOUP_MESSAGE_HEADERS_MULTIPART);
      soup_message_headers_set_content_type(part, type, nullptr);
      soup_message_headers_set_content_range(part, static_cast<goffset>(range.first),
                                             static_cast<goffset>(range.second), static_cast<goffset>(size));
      g_autoptr(GBytes) slice = g_bytes_new_from_bytes(bytes, range.first, range.second - range.first + 1);
      soup_multipart_append_part(multipart, part, slice);
      soup_message_headers_unref(part);
    }
    GBytes *whole = nullptr;
    soup_multipart_to_message(multipart, headers, &whole);
    soup_multipart_free(multipart);
    soup_server_message_set_status(msg, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
    soup_message_body_append_bytes(body, whole);
    g_bytes_unref(whole);
    return;
  }
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_message_body_append_bytes(body, bytes);
}

void respond_text(SoupServerMessage *msg, const char *type, const std::string &text) {
  g_autoptr(GBytes) bytes = g_bytes_new(text.data(), text.size());
  respond_bytes(msg, type, NO_CACHE, bytes, false);
}

// --- Segment files by sendfile -----------------------------------------------
//
// A GET of a whole segment file: libsoup writes the head (its Content-Length
// the file's size); the file then goes from the page cache to the socket
// with sendfile(2) as fast as the socket takes it, the message paused while
// the socket is full, and the body is completed empty (every byte of it sent
// already), so that libsoup ends the message and reads the connection's
// next request. The connection stays libsoup's throughout: requests a client
// sent ahead of this answer (pipelined), which libsoup may hold already, are
// answered in turn.

struct sending_t {
  SoupServerMessage *msg = nullptr; // owned reference
  GSocket *socket = nullptr;        // owned reference
  int fd = -1;                      // the file, owned
  off_t offset = 0;                 // of the next byte to send
  off_t size = 0;
  GSource *source = nullptr; // waiting for room in the socket, owned
  gulong wrote_headers = 0;
  gulong finished = 0;
  bool paused = false; // by this, while the socket is full
};

connection_t *connection_of_socket(GSocket *socket) {
  auto it = web->connections.find(socket);
  return it != web->connections.end() ? it->second : nullptr;
}

// Done: whole when every byte went out. A connection whose answer could not
// be sent whole is closed (the client cannot tell where it stopped); libsoup
// then fails to read on it and lets it go. resume is false when libsoup has
// ended the message itself.
void end_sending(sending_t *sending, bool whole, bool resume) {
  web->sending.remove(sending);
  if (sending->source != nullptr) {
    g_source_destroy(sending->source);
    g_source_unref(sending->source);
  }
  close(sending->fd);
  g_signal_handler_disconnect(sending->msg, sending->wrote_headers);
  g_signal_handler_disconnect(sending->msg, sending->finished);
  if (connection_t *connection = connection_of_socket(sending->socket))
    if (connection->sending == sending)
      connection->sending = nullptr;
  if (!whole && !g_socket_is_closed(sending->socket))
    g_socket_close(sending->socket, nullptr);
  if (resume) {
    soup_message_body_complete(soup_server_message_get_response_body(sending->msg));
    if (sending->paused)
      soup_server_message_unpause(sending->msg);
  }
  g_object_unref(sending->msg);
  g_object_unref(sending->socket);
  delete sending;
}

void pump(sending_t *sending);

gboolean on_room(GSocket * /*socket*/, GIOCondition /*condition*/, gpointer data) {
  auto *sending = static_cast<sending_t *>(data);
  // The main context holds the source while it runs.
  g_source_unref(sending->source);
  sending->source = nullptr;
  pump(sending);
  return G_SOURCE_REMOVE;
}

// Sends what the socket takes; waits for room when it takes no more.
void pump(sending_t *sending) {
  int socket = g_socket_get_fd(sending->socket);
  bool progress = false;
  bool failed = g_socket_is_closed(sending->socket);
  bool full = false;
  while (sending->offset < sending->size && !failed && !full) {
    ssize_t n =
        sendfile(socket, sending->fd, &sending->offset, static_cast<size_t>(sending->size - sending->offset));
    if (n > 0)
      progress = true;
    else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      full = true;
    else if (n == 0 || errno != EINTR)
      failed = true; // the client has gone, or the file came out shorter than it was
  }
  if (progress)
    if (connection_t *connection = connection_of_socket(sending->socket))
      connection->since = g_get_monotonic_time();
  if (failed || sending->offset >= sending->size) {
    end_sending(sending, !failed, true);
    return;
  }
  if (!sending->paused) {
    soup_server_message_pause(sending->msg);
    sending->paused = true;
  }
  sending->source = g_socket_create_source(sending->socket, G_IO_OUT, nullptr);
  g_source_set_callback(sending->source, G_SOURCE_FUNC(on_room), sending, nullptr);
  g_source_attach(sending->source, nullptr);
}

// The head is out: the body goes by sendfile. A file the socket takes at
// once is answered there and then (libsoup goes on to the empty body);
// otherwise the message waits, paused, for the rest.
void on_segment_head(SoupServerMessage * /*msg*/, gpointer data) {
  pump(static_cast<sending_t *>(data));
}

// libsoup ended the message before its body was sent (the server stops).
void on_sending_finished(SoupServerMessage * /*msg*/, gpointer data) {
  end_sending(static_cast<sending_t *>(data), false, false);
}

// Answers a GET of the whole segment file name of camera by sendfile; false
// when it is to be answered otherwise (a HEAD, a byte range, no such file:
// then nothing has been done).
bool send_segment_file(SoupServerMessage *msg, const std::string &camera, const std::string &name,
                       const validators_t &validators) {
  SoupMessageHeaders *request = soup_server_message_get_request_headers(msg);
  GSocket *socket = soup_server_message_get_socket(msg);
  if (strcmp(soup_server_message_get_method(msg), "GET") != 0 ||
      soup_message_headers_get_one(request, "Range") != nullptr || socket == nullptr)
    return false;
  connection_t *connection = connection_of_socket(socket);
  if (connection == nullptr || connection->sending != nullptr)
    return false;
  struct stat st {};
  int fd = open_camera_file(camera, name, &st);
  if (fd < 0)
    return false;
  SoupMessageHeaders *headers = body_headers(msg, SEGMENT_TYPE, SEGMENT_CACHE, true);
  soup_message_headers_replace(headers, "ETag", validators.etag.c_str());
  soup_message_headers_replace(headers, "Last-Modified", validators.last_modified.c_str());
  soup_message_headers_set_content_length(headers, st.st_size);
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  if (st.st_size == 0) {
    close(fd);
    soup_message_body_complete(soup_server_message_get_response_body(msg));
    return true;
  }
  auto *sending = new sending_t();
  sending->msg = static_cast<SoupServerMessage *>(g_object_ref(msg));
  sending->socket = G_SOCKET(g_object_ref(socket));
  sending->fd = fd;
  sending->size = st.st_size;
  sending->wrote_headers = g_signal_connect(msg, "wrote-headers", G_CALLBACK(on_segment_head), sending);
  sending->finished = g_signal_connect(msg, "finished", G_CALLBACK(on_sending_finished), sending);
  connection->sending = sending;
  web->sending.push_back(sending);
  return true;
}

// --- The low-latency playlist ----------------------------------------------

live_camera_t &live_of(const std::string &camera) {
  return web->live[camera];
}

// Reads the camera's playlist file again where it may have changed.
void refresh_listed(const std::string &camera, live_camera_t &live) {
  if (!live.listed_stale)
    return;
  live.listed_stale = false;
  g_autoptr(GBytes) bytes = read_camera_file(camera, "playlist.m3u8", false);
  playlist_t listed;
  std::string why;
  if (bytes != nullptr) {
    gsize size = 0;
    const auto *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
    if (!playlist_parse(std::string(data != nullptr ? data : "", size), &listed, &why))
      return;
  }
  // Before the camera's first segment there is no playlist file: the target
  // duration is the one its first playlist will have, not a default that
  // would change with it.
  listed.target_duration = std::max<int>(listed.target_duration, settings_in_force()->target_duration);
  live.listed = std::move(listed);
  live.generation++;
}

const std::string &render_live(const std::string &camera) {
  live_camera_t &live = live_of(camera);
  refresh_listed(camera, live);
  auto &cached = web->rendered[camera];
  if (cached.second.empty() || cached.first != live.generation) {
    cached.first = live.generation;
    cached.second = live_render(live, web->settings.part_duration);
  }
  return cached.second;
}

// A part is known by its name, its size and when it came: a part of the
// same name after the camera's directory was emptied differs.
void respond_part(SoupServerMessage *msg, uint64_t file, uint32_t index, const live_part_t &part) {
  g_autofree gchar *tag =
      g_strdup_printf("%" G_GUINT64_FORMAT ".%u-%" G_GSIZE_MODIFIER "x-%" G_GINT64_MODIFIER "x", file, index,
                      g_bytes_get_size(part.bytes.get()), part.kept_at);
  validators_t validators = validators_of(tag, part.kept_at / G_USEC_PER_SEC);
  respond_bytes(msg, SEGMENT_TYPE, PART_CACHE, part.bytes.get(), true, &validators);
}

void drop_waiter(waiter_t *waiter) {
  web->waiters.remove(waiter);
  if (waiter->timer != 0)
    g_source_remove(waiter->timer);
  if (waiter->finished != 0)
    g_signal_handler_disconnect(waiter->msg, waiter->finished);
  if (connection_t *connection = connection_of(waiter->msg))
    connection->waiting--;
  g_object_unref(waiter->msg);
  delete waiter;
}

// Answers a paused request (status 0: with what it asked for) and lets it go.
void answer_waiter(waiter_t *waiter, guint status) {
  SoupServerMessage *msg = waiter->msg;
  if (status != 0) {
    respond_status(msg, status);
  } else if (waiter->part_fetch) {
    const live_part_t *part = live_find_part(live_of(waiter->camera), waiter->file, waiter->index);
    if (part != nullptr)
      respond_part(msg, waiter->file, waiter->index, *part);
    else
      respond_status(msg, SOUP_STATUS_NOT_FOUND);
  } else {
    respond_text(msg, PLAYLIST_TYPE, render_live(waiter->camera));
  }
  if (connection_t *connection = connection_of(msg))
    connection->since = g_get_monotonic_time();
  soup_server_message_unpause(msg);
  drop_waiter(waiter);
}

// The client went away while its request waited.
void on_waiter_finished(SoupServerMessage * /*msg*/, gpointer data) {
  drop_waiter(static_cast<waiter_t *>(data));
}

// A blocking reload that waited too long gets the playlist as it is; a
// part that did not come, 404.
gboolean on_waiter_timeout(gpointer data) {
  auto *waiter = static_cast<waiter_t *>(data);
  waiter->timer = 0;
  answer_waiter(waiter, waiter->part_fetch ? SOUP_STATUS_NOT_FOUND : 0);
  return G_SOURCE_REMOVE;
}

// Pauses msg until its part or playlist is there; false when the client
// already waits for as many as it may.
bool wait_for_live(SoupServerMessage *msg, waiter_t *waiter) {
  std::string client = client_of(msg);
  size_t count = 0;
  for (const waiter_t *w : web->waiters)
    count += w->client == client ? 1 : 0;
  if (count >= MAX_WAITING_PER_CLIENT) {
    delete waiter;
    return false;
  }
  waiter->client = client;
  waiter->msg = static_cast<SoupServerMessage *>(g_object_ref(msg));
  // Three target durations, as a player would wait for a playlist update.
  guint timeout = static_cast<guint>(3 * std::max<int32_t>(settings_in_force()->target_duration, 1) * 1000);
  waiter->timer = g_timeout_add(timeout, on_waiter_timeout, waiter);
  waiter->finished = g_signal_connect(msg, "finished", G_CALLBACK(on_waiter_finished), waiter);
  if (connection_t *connection = connection_of(msg))
    connection->waiting++;
  web->waiters.push_back(waiter);
  soup_server_message_pause(msg);
  return true;
}

// Answers the waiting requests of camera that can be answered now.
void wake_waiters(const std::string &camera) {
  live_camera_t &live = live_of(camera);
  refresh_listed(camera, live);
  std::vector<waiter_t *> ready;
  for (waiter_t *waiter : web->waiters) {
    if (waiter->camera != camera)
      continue;
    if (waiter->part_fetch) {
      if (live_find_part(live, waiter->file, waiter->index) != nullptr ||
          !live_part_expected(live, waiter->file, waiter->index))
        ready.push_back(waiter);
    } else if (waiter->tune_in) {
      if (live_tune_in_ready(live, web->settings.part_duration))
        ready.push_back(waiter);
    } else if (live_check(live, waiter->msn, waiter->part, web->settings.part_duration) !=
               live_wait_t::WAIT) {
      ready.push_back(waiter);
    }
  }
  for (waiter_t *waiter : ready)
    answer_waiter(waiter, 0);
}

struct part_handoff_t {
  segment_part_t part;
};

gboolean take_part(gpointer data) {
  auto *handoff = static_cast<part_handoff_t *>(data);
  if (web == nullptr)
    return G_SOURCE_REMOVE;
  segment_part_t &part = handoff->part;
  live_camera_t &live = live_of(handoff->part.camera);
  if (part.index == 0 && part.width > 0) {
    live.width = part.width;
    live.height = part.height;
    live.frame_rate = part.frame_rate;
  }
  std::vector<uint8_t> bytes = std::move(part.bytes);
  auto *store = new std::vector<uint8_t>(std::move(bytes));
  GBytes *data_bytes = g_bytes_new_with_free_func(
      store->data(), store->size(), [](gpointer p) { delete static_cast<std::vector<uint8_t> *>(p); }, store);
  live_add_part(&live, part.segment, part.index, part.duration, part.independent, part.offset,
                wrap(data_bytes), part.last, part.kept, part.first_of_session, part.program_date);
  wake_waiters(handoff->part.camera);
  return G_SOURCE_REMOVE;
}

void free_handoff(gpointer data) {
  delete static_cast<part_handoff_t *>(data);
}

// --- JSON --------------------------------------------------------------------

std::string json_string(const std::string &text) {
  std::string out = "\"";
  g_autofree gchar *valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  for (const char *p = valid; *p != '\0'; p++) {
    auto c = static_cast<unsigned char>(*p);
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (c < 0x20) {
        char escaped[8];
        g_snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out += escaped;
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  return out + "\"";
}

std::string json_number(double value) {
  if (!std::isfinite(value))
    return "null";
  char text[G_ASCII_DTOSTR_BUF_SIZE];
  g_ascii_formatd(text, sizeof text, "%.3f", value);
  return text;
}

std::string json_time(gint64 us) {
  return us > 0 ? json_number(static_cast<double>(us) / G_USEC_PER_SEC) : "null";
}

std::string cameras_json() {
  std::string out = "[";
  bool first = true;
  std::vector<web_camera_t> cameras;
  if (web->source.cameras != nullptr)
    cameras = web->source.cameras();
  for (const web_camera_t &c : cameras) {
    const web_camera_t *camera = &c;
    const live_camera_t &live = live_of(camera->name);
    // Bitrate of the segments whose parts are known.
    double seconds = 0;
    double bytes = 0;
    for (const live_segment_t &segment : live.segments)
      for (const live_part_t &part : segment.parts) {
        seconds += part.duration;
        bytes += static_cast<double>(g_bytes_get_size(part.bytes.get()));
      }
    out += first ? "\n" : ",\n";
    first = false;
    out += "{\"name\":" + json_string(camera->name);
    out += ",\"state\":" + (camera->state.empty() ? std::string("null") : json_string(camera->state));
    out += ",\"since\":" + json_time(camera->state_since);
    out += ",\"codec\":" + std::string(camera->h264 ? "\"h264\"" : "null");
    out += ",\"width\":" + (live.width > 0 ? std::to_string(live.width) : std::string("null"));
    out += ",\"height\":" + (live.height > 0 ? std::to_string(live.height) : std::string("null"));
    out += ",\"frame_rate\":" + (live.frame_rate > 0 ? json_number(live.frame_rate) : std::string("null"));
    const char *audio = camera->audio_type == AUDIO_MPEG4_GENERIC ? "\"aac\""
                        : camera->audio_type == AUDIO_MPEG_LATM   ? "\"aac-latm\""
                                                                  : "null";
    out += ",\"audio\":" + std::string(audio);
    out += ",\"segments\":" + std::to_string(camera->segments);
    out += ",\"bytes\":" + std::to_string(camera->bytes);
    out += ",\"bitrate\":" + (seconds > 0 ? json_number(8 * bytes / seconds) : std::string("null"));
    out += ",\"last_segment_time\":" + json_time(camera->last_segment_time);
    out += ",\"failures\":" + std::to_string(camera->probe_failures);
    out += ",\"last_failure\":" + (camera->probe_fault.empty()
                                       ? std::string("null")
                                       : json_string(mask_credentials(camera->probe_fault)));
    out += "}";
  }
  return out + "\n]\n";
}

// --- Requests ----------------------------------------------------------------

// The path's segments (libsoup has decoded the escapes once, and refused a
// NUL); false for any that is not plainly a name: empty, "." or "..", with a
// backslash or a control character.
bool split_path(const char *path, std::vector<std::string> *parts) {
  if (path == nullptr || path[0] != '/')
    return false;
  if (strcmp(path, "/") == 0)
    return true;
  g_auto(GStrv) raw = g_strsplit(path + 1, "/", -1);
  for (gchar **p = raw; *p != nullptr; p++) {
    const char *name = *p;
    if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strchr(name, '\\') != nullptr)
      return false;
    for (const char *c = name; *c != '\0'; c++)
      if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
        return false;
    parts->emplace_back(name);
  }
  return true;
}

void serve_resource(SoupServerMessage *msg, const char *name, const char *type, const char *cache) {
  std::string path = std::string("/vidstow/web/") + name;
  g_autoptr(GBytes) bytes =
      g_resource_lookup_data(web_get_resource(), path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) {
    respond_status(msg, SOUP_STATUS_NOT_FOUND);
    return;
  }
  respond_bytes(msg, type, cache, bytes, false);
}

bool query_number(GHashTable *query, const char *key, uint64_t *value, bool *present) {
  const char *text = query != nullptr ? static_cast<const char *>(g_hash_table_lookup(query, key)) : nullptr;
  *present = text != nullptr;
  if (text == nullptr)
    return true;
  return text[0] != '\0' && g_ascii_isdigit(text[0]) &&
         g_ascii_string_to_unsigned(text, 10, 0, G_MAXINT64, value, nullptr);
}

void serve_live(SoupServerMessage *msg, const std::string &camera) {
  GHashTable *query = nullptr;
  const char *raw = g_uri_get_query(soup_server_message_get_uri(msg));
  g_autoptr(GHashTable) params = raw != nullptr ? soup_form_decode(raw) : nullptr;
  query = params;
  uint64_t msn = 0;
  uint64_t part = 0;
  bool has_msn = false;
  bool has_part = false;
  if (!query_number(query, "_HLS_msn", &msn, &has_msn) ||
      !query_number(query, "_HLS_part", &part, &has_part) || (has_part && !has_msn)) {
    respond_status(msg, SOUP_STATUS_BAD_REQUEST);
    return;
  }
  live_camera_t &live = live_of(camera);
  refresh_listed(camera, live);
  if (!has_msn) {
    // A player's first load: answered when a key frame lies a part
    // hold-back behind the newest part, where the player starts.
    if (live_tune_in_ready(live, web->settings.part_duration)) {
      respond_text(msg, PLAYLIST_TYPE, render_live(camera));
      return;
    }
    auto *waiter = new waiter_t();
    waiter->camera = camera;
    waiter->tune_in = true;
    if (!wait_for_live(msg, waiter))
      respond_text(msg, PLAYLIST_TYPE, render_live(camera));
    return;
  }
  refresh_listed(camera, live);
  int64_t wanted_part = has_part ? static_cast<int64_t>(part) : -1;
  switch (live_check(live, msn, wanted_part, web->settings.part_duration)) {
  case live_wait_t::READY:
    respond_text(msg, PLAYLIST_TYPE, render_live(camera));
    return;
  case live_wait_t::TOO_FAR:
    respond_status(msg, SOUP_STATUS_BAD_REQUEST);
    return;
  case live_wait_t::WAIT:
    break;
  }
  auto *waiter = new waiter_t();
  waiter->camera = camera;
  waiter->msn = msn;
  waiter->part = wanted_part;
  if (!wait_for_live(msg, waiter))
    respond_status(msg, STATUS_TOO_MANY_REQUESTS);
}

void serve_part(SoupServerMessage *msg, const std::string &camera, uint64_t file, uint32_t index) {
  live_camera_t &live = live_of(camera);
  refresh_listed(camera, live);
  if (const live_part_t *part = live_find_part(live, file, index)) {
    respond_part(msg, file, index, *part);
    return;
  }
  if (!live_part_expected(live, file, index)) {
    respond_status(msg, SOUP_STATUS_NOT_FOUND);
    return;
  }
  auto *waiter = new waiter_t();
  waiter->camera = camera;
  waiter->part_fetch = true;
  waiter->file = file;
  waiter->index = index;
  if (!wait_for_live(msg, waiter))
    respond_status(msg, STATUS_TOO_MANY_REQUESTS);
}

void serve_camera(SoupServerMessage *msg, const std::string &camera, const std::string &name) {
  uint64_t file = 0;
  uint32_t index = 0;
  if (name == "live.m3u8") {
    serve_live(msg, camera);
  } else if (live_parse_part_name(name, &file, &index)) {
    serve_part(msg, camera, file, index);
  } else if (name == "playlist.m3u8" || (parse_segment_name(name, &file) && name == segment_name(file))) {
    bool playlist = name == "playlist.m3u8";
    if (playlist) {
      g_autoptr(GBytes) bytes = read_camera_file(camera, name, false);
      if (bytes == nullptr)
        respond_status(msg, SOUP_STATUS_NOT_FOUND);
      else
        respond_bytes(msg, PLAYLIST_TYPE, NO_CACHE, bytes, false);
      return;
    }
    // A segment file never changes under its name: it is known by its file
    // (inode), size and time.
    struct stat st {};
    int fd = open_camera_file(camera, name, &st);
    if (fd < 0) {
      respond_status(msg, SOUP_STATUS_NOT_FOUND);
      return;
    }
    close(fd);
    g_autofree gchar *tag =
        g_strdup_printf("%" G_GINT64_MODIFIER "x-%" G_GINT64_MODIFIER "x-%" G_GINT64_MODIFIER "x",
                        static_cast<gint64>(st.st_ino), static_cast<gint64>(st.st_size),
                        static_cast<gint64>(st.st_mtim.tv_sec) * G_USEC_PER_SEC + st.st_mtim.tv_nsec / 1000);
    validators_t validators = validators_of(tag, st.st_mtim.tv_sec);
    if (answer_not_modified(msg, body_headers(msg, SEGMENT_TYPE, SEGMENT_CACHE, true), validators))
      return;
    if (send_segment_file(msg, camera, name, validators))
      return;
    g_autoptr(GBytes) bytes = read_camera_file(camera, name, true);
    if (bytes == nullptr)
      respond_status(msg, SOUP_STATUS_NOT_FOUND);
    else
      respond_bytes(msg, SEGMENT_TYPE, SEGMENT_CACHE, bytes, true, &validators);
  } else {
    respond_status(msg, SOUP_STATUS_NOT_FOUND);
  }
}

// Answered when a worker has read the recordings, unless the server stopped
// meanwhile.
void serve_recordings(SoupServerMessage *msg, const std::vector<std::string> &parts) {
  const server_t *server = web;
  recordings_serve(msg, settings_in_force()->basedir, parts,
                   [server](SoupServerMessage *waiting, const recordings_reply_t &reply) {
                     if (web == nullptr || web != server)
                       return false;
                     if (reply.status == SOUP_STATUS_OK)
                       respond_text(waiting, reply.type.c_str(), reply.body);
                     else
                       respond_status(waiting, reply.status);
                     if (connection_t *connection = connection_of(waiting))
                       connection->since = g_get_monotonic_time();
                     return true;
                   });
}

// --- Failed logins -------------------------------------------------------------

// Seconds until client may try to log in again; 0: now.
gint64 login_wait(const std::string &client) {
  auto it = web->logins.find(client);
  if (it == web->logins.end())
    return 0;
  std::deque<gint64> &times = it->second.times;
  gint64 now = g_get_monotonic_time();
  while (!times.empty() && now - times.front() >= LOGIN_WINDOW)
    times.pop_front();
  if (times.size() < LOGIN_FAILURES)
    return 0;
  return (times.front() + LOGIN_WINDOW - now + G_USEC_PER_SEC - 1) / G_USEC_PER_SEC;
}

// Forgets the addresses whose failures are all older than LOGIN_WINDOW,
// and with room still wanted, the one that failed longest ago.
void forget_logins(bool room) {
  gint64 now = g_get_monotonic_time();
  auto oldest = web->logins.end();
  for (auto it = web->logins.begin(); it != web->logins.end();) {
    if (it->second.times.empty() || now - it->second.times.back() >= LOGIN_WINDOW) {
      it = web->logins.erase(it);
      continue;
    }
    if (oldest == web->logins.end() || it->second.times.back() < oldest->second.times.back())
      oldest = it;
    ++it;
  }
  if (room && web->logins.size() >= LOGIN_ADDRESSES && oldest != web->logins.end())
    web->logins.erase(oldest);
}

void login_failed(const std::string &client) {
  if (web->logins.size() >= LOGIN_ADDRESSES && web->logins.count(client) == 0)
    forget_logins(true);
  login_failures_t &failures = web->logins[client];
  failures.times.push_back(g_get_monotonic_time());
  while (failures.times.size() > LOGIN_FAILURES)
    failures.times.pop_front();
  if (!failures.said && login_wait(client) > 0) {
    failures.said = true;
    g_message("web: %zu failed logins from %s within %d s: its requests are answered 429 for a while",
              LOGIN_FAILURES, client.c_str(), static_cast<int>(LOGIN_WINDOW / G_USEC_PER_SEC));
  }
}

// What msg is answered whatever it asks, decided once for it (0: nothing):
// 503 on a connection over the limits; where guarded (a path that asks for
// a password, decided by the authentication filter before the handler
// runs), 429 for an address that failed to log in too often.
guint refusal_of(SoupServerMessage *msg, bool guarded) {
  gpointer decided = g_object_get_data(G_OBJECT(msg), REFUSAL);
  if (decided != nullptr)
    return GPOINTER_TO_UINT(decided) - 1;
  guint status = 0;
  connection_t *connection = connection_of(msg);
  if (connection != nullptr && connection->refused)
    status = SOUP_STATUS_SERVICE_UNAVAILABLE;
  else if (guarded && login_wait(client_of(msg)) > 0)
    status = STATUS_TOO_MANY_REQUESTS;
  g_object_set_data(G_OBJECT(msg), REFUSAL, GUINT_TO_POINTER(status + 1));
  return status;
}

// A preflight of a page of another origin: what it may ask.
void respond_options(SoupServerMessage *msg) {
  common_headers(msg);
  SoupMessageHeaders *headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Allow", ALLOWED_METHODS);
  if (!web->settings.cors.empty()) {
    soup_message_headers_replace(headers, "Access-Control-Allow-Methods", ALLOWED_METHODS);
    soup_message_headers_replace(headers, "Access-Control-Allow-Headers", ALLOWED_HEADERS);
    soup_message_headers_replace(headers, "Access-Control-Max-Age", "600");
  }
  soup_server_message_set_status(msg, SOUP_STATUS_NO_CONTENT, nullptr);
}

void handle(SoupServer * /*server*/, SoupServerMessage *msg, const char * /*path*/, GHashTable * /*query*/,
            gpointer /*data*/) {
  guint refusal = refusal_of(msg, false);
  if (refusal != 0) {
    SoupMessageHeaders *headers = soup_server_message_get_response_headers(msg);
    gint64 wait = refusal == STATUS_TOO_MANY_REQUESTS ? std::max<gint64>(login_wait(client_of(msg)), 1) : 1;
    soup_message_headers_replace(headers, "Retry-After", std::to_string(wait).c_str());
    if (refusal == SOUP_STATUS_SERVICE_UNAVAILABLE)
      soup_message_headers_replace(headers, "Connection", "close");
    respond_status(msg, refusal);
    return;
  }
  const char *method = soup_server_message_get_method(msg);
  if (strcmp(method, "OPTIONS") == 0) {
    respond_options(msg);
    return;
  }
  if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0) {
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", ALLOWED_METHODS);
    respond_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED);
    return;
  }
  gsize header_bytes = 0;
  soup_message_headers_foreach(
      soup_server_message_get_request_headers(msg),
      [](const char *name, const char *value, gpointer total) {
        *static_cast<gsize *>(total) += strlen(name) + strlen(value) + 4;
      },
      &header_bytes);
  if (header_bytes > MAX_HEADER_BYTES) {
    respond_status(msg, STATUS_HEADERS_TOO_LARGE);
    return;
  }
  std::vector<std::string> parts;
  if (!split_path(g_uri_get_path(soup_server_message_get_uri(msg)), &parts)) {
    respond_status(msg, SOUP_STATUS_NOT_FOUND);
    return;
  }
  if (parts.empty()) {
    serve_resource(msg, "index.html", "text/html; charset=utf-8", NO_CACHE);
  } else if (parts.size() == 1 && parts[0] == "hls.min.js") {
    serve_resource(msg, "hls.min.js", "text/javascript; charset=utf-8", "public, max-age=86400");
  } else if (parts.size() == 1 && parts[0] == "metrics") {
    respond_text(msg, "text/plain; version=0.0.4; charset=utf-8",
                 web->source.metrics != nullptr ? web->source.metrics() : "");
  } else if (parts.size() == 2 && parts[0] == "api" && parts[1] == "cameras") {
    respond_text(msg, "application/json", cameras_json());
  } else if (recordings_path(parts) && camera_in_force(parts[0])) {
    serve_recordings(msg, parts);
  } else if (parts.size() == 2 && camera_in_force(parts[0])) {
    serve_camera(msg, parts[0], parts[1]);
  } else {
    respond_status(msg, SOUP_STATUS_NOT_FOUND);
  }
}

// --- Connections ---------------------------------------------------------------

void on_wrote(SoupServerMessage *msg, guint /*size*/, gpointer /*data*/) {
  if (connection_t *connection = connection_of(msg))
    connection->since = g_get_monotonic_time();
}

void on_got_headers(SoupServerMessage *msg, gpointer /*data*/) {
  if (connection_t *connection = connection_of(msg)) {
    connection->reading = false;
    connection->in_request = true;
    connection->since = g_get_monotonic_time();
  }
}

void connection_gone(gpointer data, GObject * /*object*/) {
  auto *connection = static_cast<connection_t *>(data);
  if (web != nullptr) {
    web->connections.erase(connection->socket);
    auto it = web->per_client.find(connection->client);
    if (it != web->per_client.end() && --it->second == 0)
      web->per_client.erase(it);
  }
  delete connection;
}

// Lets go of a connection: what it was sending stops, and its socket is
// closed under libsoup (its reads and writes fail from then on, and it lets
// go of the connection).
void drop_connection(connection_t *connection) {
  if (connection->sending != nullptr)
    end_sending(connection->sending, false, true);
  g_object_weak_unref(G_OBJECT(connection->socket), connection_gone, connection);
  if (!g_socket_is_closed(connection->socket))
    g_socket_close(connection->socket, nullptr);
  connection_gone(connection, nullptr);
}

// A connection's first request begins as it is accepted: one past the
// limits (only connections still open count; a trusted proxy's are not
// counted by address) is answered 503 and closed.
void on_request_started(SoupServer * /*server*/, SoupServerMessage *msg, gpointer /*data*/) {
  g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), nullptr);
  g_signal_connect(msg, "wrote-body-data", G_CALLBACK(on_wrote), nullptr);
  GSocket *socket = soup_server_message_get_socket(msg);
  if (socket == nullptr || web->connections.count(socket) != 0)
    return;
  std::vector<connection_t *> closed;
  for (auto &entry : web->connections)
    if (g_socket_is_closed(entry.second->socket))
      closed.push_back(entry.second);
  for (connection_t *connection : closed)
    drop_connection(connection);
  auto *record = new connection_t();
  record->socket = socket;
  record->client = address_text(soup_server_message_get_remote_address(msg));
  record->since = g_get_monotonic_time();
  bool proxy = trusted_peer(soup_server_message_get_remote_address(msg));
  size_t &from_client = web->per_client[record->client];
  record->refused =
      web->connections.size() >= MAX_CONNECTIONS || (!proxy && from_client >= MAX_CONNECTIONS_PER_CLIENT);
  from_client++;
  web->connections[socket] = record;
  g_object_weak_ref(G_OBJECT(socket), connection_gone, record);
  if (!record->refused)
    g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
}

void on_request_done(SoupServer * /*server*/, SoupServerMessage *msg, gpointer /*data*/) {
  if (connection_t *connection = connection_of(msg)) {
    connection->reading = true;
    connection->in_request = false;
    connection->since = g_get_monotonic_time();
  }
}

// Closes the connections that are too slow to send a request or to take a
// response (a request waiting for a part is the server's own doing).
gboolean sweep(gpointer /*data*/) {
  gint64 now = g_get_monotonic_time();
  std::vector<connection_t *> dropped;
  for (auto &entry : web->connections) {
    connection_t *connection = entry.second;
    if (g_socket_is_closed(connection->socket)) {
      dropped.push_back(connection);
      continue;
    }
    if (connection->waiting > 0)
      continue;
    gint64 limit = connection->reading ? READ_TIMEOUT : WRITE_TIMEOUT;
    bool late = now - connection->since > limit;
    // Between requests libsoup does not notice a client that has closed its
    // end: such a connection is closed here.
    bool gone = false;
    if (!connection->in_request) {
      char byte = 0;
      ssize_t n = recv(g_socket_get_fd(connection->socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    // One refused is closed once answered, or when it has sent no request
    // within the grace.
    bool refused = connection->refused && !connection->in_request && now - connection->since > REFUSED_GRACE;
    if (late || gone || refused)
      dropped.push_back(connection);
  }
  for (connection_t *connection : dropped)
    drop_connection(connection);
  forget_logins(false);
  return G_SOURCE_CONTINUE;
}

gboolean check_password(SoupAuthDomain * /*domain*/, SoupServerMessage *msg, const char *user,
                        const char *password, gpointer /*data*/) {
  // Compared in full whatever differs, so that the time taken tells nothing.
  auto same = [](const std::string &a, const char *b) {
    std::string other = b != nullptr ? b : "";
    unsigned char diff = a.size() == other.size() ? 0 : 1;
    for (size_t i = 0; i < a.size(); i++)
      diff |= static_cast<unsigned char>(a[i] ^ (i < other.size() ? other[i] : 0));
    return diff == 0;
  };
  bool user_ok = same(web->settings.user, user);
  bool pass_ok = same(web->settings.pass, password);
  if (!user_ok || !pass_ok)
    login_failed(client_of(msg));
  return user_ok && pass_ok ? TRUE : FALSE;
}

// Whether msg must show the password: not a preflight (which carries none),
// not a request answered 503 or 429 whatever it asks.
gboolean needs_password(SoupAuthDomain * /*domain*/, SoupServerMessage *msg, gpointer /*data*/) {
  if (strcmp(soup_server_message_get_method(msg), "OPTIONS") == 0)
    return FALSE;
  return refusal_of(msg, true) == 0 ? TRUE : FALSE;
}

bool parse_listen(const std::string &listen, std::string *host, guint16 *port) {
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos)
    return false;
  *host = listen.substr(0, colon);
  if (host->size() > 2 && host->front() == '[' && host->back() == ']')
    *host = host->substr(1, host->size() - 2);
  guint64 number = 0;
  if (!g_ascii_string_to_unsigned(listen.substr(colon + 1).c_str(), 10, 1, 65535, &number, nullptr))
    return false;
  *port = static_cast<guint16>(number);
  return true;
}

} // namespace

bool web_start(const http_settings_t &settings, const web_source_t &source, std::string *why) {
  std::string host;
  guint16 port = 0;
  if (web != nullptr || !parse_listen(settings.listen, &host, &port)) {
    *why = "http-listen=" + settings.listen + " is not ADDRESS:PORT";
    return false;
  }
  g_autoptr(GInetAddress) address = g_inet_address_new_from_string(host.c_str());
  if (address == nullptr) {
    *why = host + " is not an IP address";
    return false;
  }
  static bool registered = false;
  if (!registered)
    web_register_resource();
  registered = true;
  web = new server_t();
  web->settings = settings;
  web->source = source;
  for (const std::string &proxy : settings.trusted_proxies)
    if (GInetAddressMask *mask = g_inet_address_mask_new_from_string(proxy.c_str(), nullptr))
      web->trusted.push_back(mask);
  web->soup = soup_server_new("server-header", "vidstow", nullptr);
  soup_server_add_handler(web->soup, nullptr, handle, nullptr, nullptr);
  g_signal_connect(web->soup, "request-started", G_CALLBACK(on_request_started), nullptr);
  g_signal_connect(web->soup, "request-finished", G_CALLBACK(on_request_done), nullptr);
  g_signal_connect(web->soup, "request-aborted", G_CALLBACK(on_request_done), nullptr);
  if (!settings.user.empty()) {
    web->auth = soup_auth_domain_basic_new("realm", "vidstow", nullptr);
    soup_auth_domain_basic_set_auth_callback(web->auth, check_password, nullptr, nullptr);
    soup_auth_domain_set_filter(web->auth, needs_password, nullptr, nullptr);
    soup_auth_domain_add_path(web->auth, "/");
    soup_auth_domain_remove_path(web->auth, "/metrics");
    soup_server_add_auth_domain(web->soup, web->auth);
  }
  g_autoptr(GSocketAddress) socket_address = g_inet_socket_address_new(address, port);
  g_autoptr(GError) err = nullptr;
  if (!soup_server_listen(web->soup, socket_address, static_cast<SoupServerListenOptions>(0), &err)) {
    *why = std::string("cannot listen on ") + settings.listen + ": " + err->message;
    web_stop();
    return false;
  }
  web->sweep = g_timeout_add_seconds(1, sweep, nullptr);
  return true;
}

void web_stop() {
  if (web == nullptr)
    return;
  while (!web->waiters.empty())
    answer_waiter(web->waiters.front(), SOUP_STATUS_SERVICE_UNAVAILABLE);
  while (!web->sending.empty())
    end_sending(web->sending.front(), false, true);
  if (web->sweep != 0)
    g_source_remove(web->sweep);
  for (auto &entry : web->connections) {
    g_object_weak_unref(G_OBJECT(entry.second->socket), connection_gone, entry.second);
    delete entry.second;
  }
  web->connections.clear();
  if (web->soup != nullptr) {
    soup_server_disconnect(web->soup);
    g_object_unref(web->soup);
  }
  if (web->auth != nullptr)
    g_object_unref(web->auth);
  for (GInetAddressMask *mask : web->trusted)
    g_object_unref(mask);
  delete web;
  web = nullptr;
}

void web_part_ready(segment_part_t &&part, gpointer /*user*/) {
  auto *handoff = new part_handoff_t();
  handoff->part = std::move(part);
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, take_part, handoff, free_handoff);
}
