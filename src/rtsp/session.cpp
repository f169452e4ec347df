/*
 * Runs an RTSP client session as a state machine on a GLib main context. send numbers a request
 * and files it in pending; readable feeds received bytes to the reader, handle finds the request
 * an answer belongs to, and answered takes the next step: OPTIONS, DESCRIBE, a wait until
 * rtsp_session_setup names the media, a SETUP per stream, PLAY, then keep-alives. Over TCP the
 * caller reads the connection from PLAY on and passes messages back through rtsp_session_message.
 * fail and lost report the end once. A callback may delete the session, so code that goes on after
 * one checks a copy of alive first.
 */
#include "rtsp/session.h"

#include <gio/gio.h>
#include <gst/rtsp/rtsp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "receive/receive.h"

namespace {

constexpr const char *USER_AGENT = "vidstow";
constexpr int DEFAULT_PORT = 554;
// Seconds, in force until a Session header names a timeout.
constexpr int DEFAULT_TIMEOUT = 60;
// The kernel picks the RTP port, so a try can end on an odd port or beside a taken one.
constexpr int PAIR_ATTEMPTS = 32;
// Size of one read, not a limit on a message: the reader joins what comes in pieces.
constexpr size_t READ_ROOM = size_t{16} * 1024;

const char *const TEXT_401 = "wrong or missing credentials (RTSP 401 Unauthorized)";
const char *const TEXT_403 =
    "access forbidden (RTSP 403 Forbidden): wrong credentials, or no right to this stream";
const char *const TEXT_404 = "unknown path (RTSP 404 Not Found): check the path in the url";
const char *const TEXT_454 = "session not found (RTSP 454): the camera has forgotten the session";
const char *const TEXT_CLOSED = "connection closed by the camera";
const char *const TEXT_NO_CODE =
    "the camera's answer is not RTSP as expected: a status line without a three-digit code";

// A text shorter than prefix does not match, as the comparison meets its end first.
bool starts_nocase(const std::string &text, const char *prefix) {
  return g_ascii_strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

bool contains_nocase(const std::string &text, const char *word) {
  g_autofree gchar *lower = g_ascii_strdown(text.c_str(), -1);
  g_autofree gchar *needle = g_ascii_strdown(word, -1);
  return strstr(lower, needle) != nullptr;
}

// g_uri_unescape_string gives null for a malformed escape such as "%zz"; the text is then used as
// written.
std::string unescape(const gchar *text) {
  if (text == nullptr)
    return "";
  g_autofree gchar *plain = g_uri_unescape_string(text, nullptr);
  return plain != nullptr ? plain : text;
}

// The digits are lower case, which matters for Digest: the hex text itself is hashed again.
std::string md5_hex(const std::string &text) {
  g_autofree gchar *sum = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.c_str(), -1);
  return sum;
}

// A stream's URL from its a=control and the base of the description.
std::string resolve_control(const std::string &base, const char *control) {
  // "*" stands for the described whole, so it resolves to the base like a missing control.
  if (control == nullptr || *control == '\0' || strcmp(control, "*") == 0)
    return base;
  std::string value = control;
  if (starts_nocase(value, "rtsp://") || starts_nocase(value, "rtsps://") || starts_nocase(value, "rtspt://"))
    return value;
  if (value[0] == '/') {
    size_t host = base.find("://");
    size_t path = host == std::string::npos ? std::string::npos : base.find('/', host + 3);
    return (path == std::string::npos ? base : base.substr(0, path)) + value;
  }
  return base + (!base.empty() && base.back() == '/' ? "" : "/") + value;
}

// Returns 0 where the rate is unknown: no rtpmap, a payload type above 8 and a media that is not
// video.
guint clock_rate_of(const GstSDPMedia *media) {
  const gchar *rtpmap = gst_sdp_media_get_attribute_val(media, "rtpmap");
  if (rtpmap != nullptr) {
    // In "97 MPEG4-GENERIC/16000/1" the number after the first slash is the rate; parsing stops at
    // the second slash, giving 16000.
    const char *slash = strchr(rtpmap, '/');
    if (slash != nullptr)
      return static_cast<guint>(g_ascii_strtoull(slash + 1, nullptr, 10));
  }
  // Static payload types: G.711 and the like are 8 kHz, video 90 kHz.
  const gchar *format = gst_sdp_media_get_format(media, 0);
  int pt = format != nullptr ? atoi(format) : -1;
  if (pt >= 0 && pt <= 8)
    return 8000;
  return g_strcmp0(gst_sdp_media_get_media(media), "video") == 0 ? 90000 : 0;
}

// "id;timeout=30" from a Session header.
void parse_session(const std::string &value, std::string *id, int *timeout) {
  // "12AB ;timeout=30" gives the id "12AB" and a timeout of 30. Without a semicolon the whole
  // value is the id and timeout keeps what it held.
  size_t semi = value.find(';');
  *id = value.substr(0, semi);
  while (!id->empty() && id->back() == ' ')
    id->pop_back();
  if (semi == std::string::npos)
    return;
  std::string rest = value.substr(semi + 1);
  size_t at = rest.find("timeout=");
  if (at != std::string::npos) {
    // 8 is the length of "timeout=". Zero, a negative number or text that is no number leaves the
    // earlier timeout in place.
    int seconds = atoi(rest.c_str() + at + 8);
    if (seconds > 0)
      *timeout = seconds;
  }
}

// In described the session waits for the caller to choose media. stopping covers a failed or ended
// session as well as one whose TEARDOWN is under way; stopping_self tells these apart.
enum class phase_t { connecting, options, describe, described, setup, play, playing, stopping };

// A request as kept in pending: whole, so that after a 401 it can be sent again with a login.
struct request_t {
  int cseq = 0;
  std::string method;
  std::string uri;
  std::string headers; // extra header lines, each ending in CRLF
  // Set where the session does not wait for the answer: send starts no answer timer, and most
  // error codes are ignored. The TEARDOWN of a restart over TCP sets it too.
  bool keepalive = false;
  // Whether it went out while a login was in force; answered uses it to tell a refused login from
  // a first challenge.
  bool with_login = false;
};

struct connect_job_t;

// Sessions let go of by rtsp_session_stop whose TEARDOWN is under way; the
// thread of the sessions' context alone touches it.
int sessions_tearing_down = 0;

} // namespace

// The state of one session. Its sources are attached to context and nothing here is locked, so the
// functions that take a session belong on the thread that runs that context.
struct rtsp_session_t {
  rtsp_options_t options;
  rtsp_callbacks_t callbacks;
  GMainContext *context = nullptr;
  // Turns false in the destructor. Code about to call something that may delete the session copies
  // the pointer first, and reads the copy before it touches a member again.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  // Where the session goes (without credentials) and as whom. The
  // credentials given (the options' or the URL's) go to the host and port
  // of the URL given alone; a redirect elsewhere is followed with none but
  // what its Location names.
  std::string url;
  std::string host;
  guint16 port = DEFAULT_PORT;
  std::string url_user; // of the location used last
  std::string url_pass;
  // given_user while the session is at home_host and home_port, url_user anywhere else.
  std::string user; // sent to where the session goes now
  std::string pass;
  std::string home_host; // of the URL given
  guint16 home_port = DEFAULT_PORT;
  std::string given_user;
  std::string given_pass;
  bool told_away = false; // a redirect to another host was said
  // The URLs redirected away from, for the limit on redirects and to notice a circle.
  std::vector<std::string> visited;

  // The connection.
  phase_t phase = phase_t::connecting;
  // Set while a connect is under way; on_connected takes it back.
  connect_job_t *job = nullptr;
  GSocketConnection *connection = nullptr;
  // Borrowed from connection, which closes it.
  int fd = -1;
  GSource *read_source = nullptr;
  GSource *write_source = nullptr;
  GSource *answer_timer = nullptr;
  GSource *keepalive_timer = nullptr;
  GSource *teardown_timer = nullptr;
  GSource *start_source = nullptr;
  // Shared with the caller over TCP once playing, so the writer can outlive this session's hold on
  // it.
  std::shared_ptr<stream_writer_t> writer;
  std::unique_ptr<interleaved_reader_t> reader;
  bool handed_over = false; // over TCP, the caller reads the connection
  int cseq = 0;
  // By CSeq. Numbers rise, so the first entry is the oldest request.
  std::map<int, request_t> pending;
  bool restarting = false; // the next connection sets up at once

  // Login.
  enum class login_t { none, basic, digest } login = login_t::none;
  std::string realm, nonce, opaque, algorithm;
  bool qop_auth = false;
  // Uses of the current nonce; take_challenge sets it back to 0 with a new one.
  unsigned nonce_count = 0;
  bool challenge_here = false; // the login asked for on this connection
  bool login_retried = false;  // on this connection

  // The media.
  GstSDPMessage *sdp = nullptr;
  std::string base;
  // URL for the session as a whole, which PLAY, TEARDOWN and keep-alives name.
  std::string aggregate;
  // Indexes into the SDP's media, in the order they are set up.
  std::vector<int> chosen;
  // Index into chosen, and so the number of streams already set up on this session.
  size_t next_setup = 0;
  bool tcp = false;
  // One entry per SETUP sent, in the order of chosen. The UDP sockets in it are closed by
  // close_udp.
  std::vector<rtsp_stream_t> streams;
  std::string session_id;
  int timeout = DEFAULT_TIMEOUT;
  bool get_parameter = false;
  int keepalives = 0;
  // From then on OPTIONS keeps the session alive.
  bool keepalive_options = false; // GET_PARAMETER was refused
  bool played = false;
  bool stopping_self = false; // let go of by rtsp_session_stop: frees itself
  bool tearing_down = false;  // counted in sessions_tearing_down

  // Takes a reference to the thread's default context at construction; the destructor gives it
  // back.
  rtsp_session_t(const rtsp_options_t &opts, rtsp_callbacks_t cbs)
      : options(opts), callbacks(std::move(cbs)), context(g_main_context_ref_thread_default()),
        tcp(opts.tcp) {}
  ~rtsp_session_t();

  // Steps.
  bool use_url(const std::string &location);
  void start();
  void open_connection();
  void connected(GSocketConnection *made, GError *err);
  void disconnect();
  void close_udp();
  void send(request_t request);
  void resend(request_t request);
  void readable();
  void handle(wire_message_t &message);
  void answered(const request_t &request, wire_message_t &answer);
  void options_answered(wire_message_t &answer);
  void describe_answered(wire_message_t &answer);
  void setup_next();
  void setup_answered(wire_message_t &answer);
  void play();
  void play_answered(wire_message_t &answer);
  void keepalive();
  void redirect(const request_t &request, wire_message_t &answer);
  bool take_challenge(wire_message_t &answer);
  std::string login_header(const std::string &method, const std::string &uri);
  void fail(rtsp_failure_t kind, const std::string &reason);
  void lost(const std::string &reason);
  void finish_stop();
  GSource *timer(guint ms, GSourceFunc func);
  bool bind_pair(rtsp_stream_t &stream);
};

namespace {

// What an asynchronous connect holds in place of the session. GIO calls on_connected even for a
// cancelled connect, perhaps after the session is gone, so the job lives until then and
// on_connected deletes it.
struct connect_job_t {
  rtsp_session_t *session = nullptr; // null once the session is gone
  GCancellable *cancel = g_cancellable_new();
  ~connect_job_t() { g_object_unref(cancel); }
};

// Destroying detaches the source so its callback does not run again; the unref drops the reference
// held in the field. The field ends null, so clearing twice does nothing.
void clear_source(GSource **source) {
  if (*source == nullptr)
    return;
  g_source_destroy(*source);
  g_source_unref(*source);
  *source = nullptr;
}

// Puts a GIO error into words. The resolver is tested by domain, since whatever code it gives, the
// name was not resolved; errors with no wording of their own keep GIO's message. err may be null.
std::string connect_failure(const GError *err, const std::string &host, guint16 port) {
  std::string where = host + ":" + std::to_string(port);
  if (err == nullptr)
    return "could not connect to " + where;
  if (err->domain == G_RESOLVER_ERROR)
    return "host not found: " + host + " does not resolve";
  if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED))
    return "connection refused by " + where;
  if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE) ||
      g_error_matches(err, G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE))
    return "host " + host + " unreachable";
  if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
    return "timed out connecting to " + where;
  return "could not connect to " + where + ": " + err->message;
}

void on_connected(GObject *source, GAsyncResult *result, gpointer data) {
  auto *job = static_cast<connect_job_t *>(data);
  GError *err = nullptr;
  GSocketConnection *made = g_socket_client_connect_finish(G_SOCKET_CLIENT(source), result, &err);
  // Read before the job is deleted; null when the session went while the connect was under way.
  rtsp_session_t *session = job->session;
  if (session != nullptr)
    session->job = nullptr;
  delete job;
  // The connect may have succeeded all the same, and nobody else holds that connection.
  if (session == nullptr) {
    if (made != nullptr)
      g_object_unref(made);
    g_clear_error(&err);
    return;
  }
  // connected can report a failure, and the callback may delete the session, so only err is
  // touched afterwards.
  session->connected(made, err);
  g_clear_error(&err);
}

// readable may have destroyed this source, or the session with it. GLib does not run a destroyed
// source again whatever is returned here, and data is not used after the call.
gboolean on_readable(GSocket * /*socket*/, GIOCondition /*condition*/, gpointer data) {
  static_cast<rtsp_session_t *>(data)->readable();
  return G_SOURCE_CONTINUE;
}

// Stays while flushing succeeds and bytes remain. Otherwise it drops its reference and sets
// write_source to null, which lets send make a new source when the socket next takes less than it
// is given.
gboolean on_writable(GSocket * /*socket*/, GIOCondition /*condition*/, gpointer data) {
  auto *session = static_cast<rtsp_session_t *>(data);
  if (session->writer->flush() && session->writer->pending())
    return G_SOURCE_CONTINUE;
  g_source_unref(session->write_source);
  session->write_source = nullptr;
  return G_SOURCE_REMOVE;
}

// Fires once. The field is emptied before fail, whose disconnect would otherwise clear the same
// source a second time; after fail the session may be gone.
gboolean on_answer_timeout(gpointer data) {
  auto *session = static_cast<rtsp_session_t *>(data);
  g_source_unref(session->answer_timer);
  session->answer_timer = nullptr;
  session->fail(rtsp_failure_t::timeout,
                "timed out: no answer in " + std::to_string(session->options.answer_timeout) + " s");
  return G_SOURCE_REMOVE;
}

gboolean on_keepalive(gpointer data) {
  static_cast<rtsp_session_t *>(data)->keepalive();
  return G_SOURCE_CONTINUE;
}

// Runs start from the main loop, so that failures found in the URL reach the caller after
// rtsp_session_start has returned.
gboolean on_start(gpointer data) {
  auto *session = static_cast<rtsp_session_t *>(data);
  g_source_unref(session->start_source);
  session->start_source = nullptr;
  session->start();
  return G_SOURCE_REMOVE;
}

// The camera has not answered TEARDOWN in time, so the session frees itself without the answer.
gboolean on_teardown_timeout(gpointer data) {
  auto *session = static_cast<rtsp_session_t *>(data);
  g_source_unref(session->teardown_timer);
  session->teardown_timer = nullptr;
  session->finish_stop();
  return G_SOURCE_REMOVE;
}

} // namespace

rtsp_session_t::~rtsp_session_t() {
  *alive = false;
  // Balances the count made in rtsp_session_stop, whichever way the session came to its end.
  if (tearing_down)
    sessions_tearing_down--;
  // A connect still under way is not waited for. With session set to null on_connected knows to
  // discard its result, and cancelling makes it come soon.
  if (job != nullptr) {
    job->session = nullptr;
    g_cancellable_cancel(job->cancel);
  }
  // Clears the read and write sources and the answer timer along with the connection; the sources
  // left are cleared below.
  disconnect();
  close_udp();
  clear_source(&keepalive_timer);
  clear_source(&teardown_timer);
  clear_source(&start_source);
  if (sdp != nullptr)
    gst_sdp_message_free(sdp);
  // Comes last, after the sources attached to this context are gone.
  g_main_context_unref(context);
}

// A repeating timer on the session's context, unless func returns G_SOURCE_REMOVE. The caller owns
// the reference returned and drops it with clear_source, or with an unref in a callback that ends
// the timer.
GSource *rtsp_session_t::timer(guint ms, GSourceFunc func) {
  GSource *source = g_timeout_source_new(ms);
  g_source_set_callback(source, func, this, nullptr);
  g_source_attach(source, context);
  return source;
}

// Takes host, port, url and the login in the URL from location, but leaves user and pass to the
// caller, who decides whether that login applies. On false fail has already run and the session
// may be gone: return without touching it.
bool rtsp_session_t::use_url(const std::string &location) {
  GstRTSPUrl *parsed = nullptr;
  if (gst_rtsp_url_parse(location.c_str(), &parsed) != GST_RTSP_OK || parsed == nullptr) {
    fail(rtsp_failure_t::location, "not an rtsp:// location");
    return false;
  }
  bool plain = starts_nocase(location, "rtsp://") || starts_nocase(location, "rtspt://");
  if (!plain || parsed->host == nullptr || *parsed->host == '\0') {
    gst_rtsp_url_free(parsed);
    fail(rtsp_failure_t::location, "not an rtsp:// location");
    return false;
  }
  if (starts_nocase(location, "rtspt://"))
    tcp = true;
  host = parsed->host;
  guint16 given = 0;
  gst_rtsp_url_get_port(parsed, &given);
  port = given != 0 ? given : DEFAULT_PORT;
  url_user = unescape(parsed->user);
  url_pass = unescape(parsed->passwd);
  // The request URI leaves out user and password, so they are not repeated in request lines.
  g_autofree gchar *request_uri = gst_rtsp_url_get_request_uri(parsed);
  url = request_uri;
  if (starts_nocase(url, "rtspt://"))
    url = "rtsp://" + url.substr(8);
  gst_rtsp_url_free(parsed);
  return true;
}

void rtsp_session_t::start() {
  if (!use_url(options.url))
    return;
  home_host = host;
  home_port = port;
  // The URL's login counts only when the options name no user. Name and password are taken from
  // the same place, so the two are not mixed.
  if (options.user.empty() && !url_user.empty()) {
    given_user = url_user;
    given_pass = url_pass;
  } else {
    given_user = options.user;
    given_pass = options.pass;
  }
  user = given_user;
  pass = given_pass;
  open_connection();
}

// Starts a connect to host and port; connected goes on from its result. Any earlier connection is
// dropped first, with the requests pending on it.
void rtsp_session_t::open_connection() {
  disconnect();
  phase = phase_t::connecting;
  // Made once and shared by the sessions; it connects directly, past any proxy the system has set.
  static GSocketClient *client = [] {
    GSocketClient *made = g_socket_client_new();
    g_socket_client_set_enable_proxy(made, FALSE);
    return made;
  }();
  // Set anew for each connect, as sessions sharing the client may have different options.
  g_socket_client_set_timeout(client, static_cast<guint>(options.answer_timeout));
  // on_connected frees it, not the session.
  job = new connect_job_t;
  job->session = this;
  g_autoptr(GSocketConnectable) address = g_network_address_new(host.c_str(), port);
  // GIO delivers the result to the context that is the thread's default at the time of the call,
  // so context is made that for just this call.
  g_main_context_push_thread_default(context);
  g_socket_client_connect_async(client, address, job->cancel, on_connected, job);
  g_main_context_pop_thread_default(context);
}

// Takes over made. Null means the connect failed and err says why; err stays the caller's.
void rtsp_session_t::connected(GSocketConnection *made, GError *err) {
  if (made == nullptr) {
    fail(rtsp_failure_t::connect, connect_failure(err, host, port));
    return;
  }
  connection = made;
  GSocket *socket = g_socket_connection_get_socket(connection);
  g_socket_set_blocking(socket, FALSE);
  fd = g_socket_get_fd(socket);
  // Writer, reader and login flags belong to one connection and start afresh with it.
  writer = std::make_shared<stream_writer_t>(fd);
  reader = std::make_unique<interleaved_reader_t>(options.limit);
  handed_over = false;
  challenge_here = false;
  login_retried = false;
  // A Digest login holds the nonce of the connection that gave it, which a
  // camera refuses on a new one (and counts as a failed login): the new
  // connection asks without credentials, and logs in once it is challenged.
  if (login == login_t::digest)
    login = login_t::none;
  read_source =
      g_socket_create_source(socket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
  g_source_set_callback(read_source, G_SOURCE_FUNC(on_readable), this, nullptr);
  g_source_attach(read_source, context);
  // After rtsp_session_restart_tcp the description and the chosen media still hold, so OPTIONS and
  // DESCRIBE are skipped and SETUP begins with the first stream.
  if (restarting) {
    restarting = false;
    next_setup = 0;
    phase = phase_t::setup;
    setup_next();
    return;
  }
  phase = phase_t::options;
  request_t options_request;
  options_request.method = "OPTIONS";
  options_request.uri = url;
  send(options_request);
}

// Ends the connection but not the session: UDP sockets, the SDP and the keep-alive timer stay.
// Sources go first, as they watch the connection's socket. Requests still pending are forgotten,
// since their answers cannot come on another connection; cseq goes on counting.
void rtsp_session_t::disconnect() {
  clear_source(&read_source);
  clear_source(&write_source);
  clear_source(&answer_timer);
  pending.clear();
  writer.reset();
  reader.reset();
  // Not closed here: closing the connection does that.
  fd = -1;
  if (connection != nullptr) {
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
    connection = nullptr;
  }
}

// Setting -1 lets it run again, as it does when the destructor follows rtsp_session_stop.
void rtsp_session_t::close_udp() {
  for (auto &stream : streams) {
    if (stream.rtp_fd >= 0)
      close(stream.rtp_fd);
    if (stream.rtcp_fd >= 0)
      close(stream.rtcp_fd);
    stream.rtp_fd = stream.rtcp_fd = -1;
  }
}

// A whole Authorization line ending in CRLF, or nothing without a login. method and uri are part
// of the Digest hash, so a header made for one request does not fit another.
std::string rtsp_session_t::login_header(const std::string &method, const std::string &uri) {
  if (login == login_t::basic) {
    std::string both = user + ":" + pass;
    g_autofree gchar *encoded = g_base64_encode(reinterpret_cast<const guchar *>(both.data()), both.size());
    return std::string("Authorization: Basic ") + encoded + "\r\n";
  }
  if (login != login_t::digest)
    return "";
  std::string response;
  std::string extra;
  // The camera offered qop, so the response also covers a count and a random value of ours.
  // GStreamer's helper, used below, takes neither, hence the hashing by hand.
  if (qop_auth) {
    char count[9];
    // Eight hex digits and the closing null fill the 9 bytes. Counting up before use makes the
    // first request with a nonce carry 00000001.
    g_snprintf(count, sizeof count, "%08x", ++nonce_count);
    g_autofree gchar *cnonce_raw = g_strdup_printf("%08x%08x", g_random_int(), g_random_int());
    std::string cnonce = cnonce_raw;
    std::string ha1 = md5_hex(user + ":" + realm + ":" + pass);
    std::string ha2 = md5_hex(method + ":" + uri);
    response = md5_hex(ha1 + ":" + nonce + ":" + count + ":" + cnonce + ":auth:" + ha2);
    extra = std::string(", qop=auth, nc=") + count + ", cnonce=\"" + cnonce + "\"";
  } else {
    g_autofree gchar *computed = gst_rtsp_generate_digest_auth_response(
        algorithm.empty() ? nullptr : algorithm.c_str(), method.c_str(), realm.c_str(), user.c_str(),
        pass.c_str(), uri.c_str(), nonce.c_str());
    // Null becomes an empty response, which the camera can only refuse; the refusal then ends as
    // any failed login.
    response = computed != nullptr ? computed : "";
  }
  std::string header = "Authorization: Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" +
                       nonce + "\", uri=\"" + uri + "\", response=\"" + response + "\"";
  if (!opaque.empty())
    header += ", opaque=\"" + opaque + "\"";
  if (!algorithm.empty())
    header += ", algorithm=" + algorithm;
  return header + extra + "\r\n";
}

// Stamps the request, writes it and files it in pending. Without a connection it does nothing. A
// failed write goes through lost, which may delete the session, so callers either do nothing more
// after send or check alive.
void rtsp_session_t::send(request_t request) {
  if (writer == nullptr)
    return;
  // A request sent again gets a new number too, so an answer to its first sending cannot be taken
  // for the second's.
  request.cseq = ++cseq;
  request.with_login = login != login_t::none;
  std::string text = request.method + " " + request.uri +
                     " RTSP/1.0\r\nCSeq: " + std::to_string(request.cseq) + "\r\nUser-Agent: " + USER_AGENT +
                     "\r\n";
  // The id exists from the first SETUP answer on.
  if (!session_id.empty() && request.method != "OPTIONS")
    text += "Session: " + session_id + "\r\n";
  text += login_header(request.method, request.uri);
  text += request.headers + "\r\n";
  // The request is not in pending yet, so a failed write leaves no entry behind.
  if (!writer->write(text)) {
    lost(TEXT_CLOSED);
    return;
  }
  // The writer keeps what the socket did not take, and on_writable sends it on. After the
  // hand-over no source is made, as the caller holds the writer then.
  if (writer->pending() && write_source == nullptr && !handed_over) {
    write_source = g_socket_create_source(g_socket_connection_get_socket(connection), G_IO_OUT, nullptr);
    g_source_set_callback(write_source, G_SOURCE_FUNC(on_writable), this, nullptr);
    g_source_attach(write_source, context);
  }
  // The timer starts over with each request that is waited for. A keep-alive leaves it as it is
  // and so neither extends nor starts a wait.
  if (!request.keepalive) {
    clear_source(&answer_timer);
    answer_timer = timer(static_cast<guint>(options.answer_timeout) * 1000, on_answer_timeout);
  }
  // Filing after the write is early enough: answers are handled from the main loop, after this
  // returns.
  pending[request.cseq] = std::move(request);
}

// send adds a new CSeq and the login that take_challenge has just set.
void rtsp_session_t::resend(request_t request) {
  send(std::move(request));
}

// Reads until the socket has no more, handing each complete message to handle. It is finished with
// this connection as soon as a message ends the session, hands the connection over or replaces it.
void rtsp_session_t::readable() {
  std::shared_ptr<bool> token = alive;
  char room[READ_ROOM];
  for (;;) {
    // MSG_DONTWAIT makes the last round end in EAGAIN instead of blocking the main loop.
    ssize_t got = recv(fd, room, sizeof room, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return;
    // 0 is the camera closing its side. lost may delete the session, hence the return straight
    // after it.
    if (got <= 0) {
      lost(got == 0 ? TEXT_CLOSED : std::string("connection lost: ") + g_strerror(errno));
      return;
    }
    reader->feed(room, static_cast<size_t>(got));
    // One read can bring several messages, or part of one; the reader says none until the next is
    // complete.
    for (;;) {
      auto item = reader->next();
      if (item == interleaved_reader_t::item_t::none)
        break;
      if (item == interleaved_reader_t::item_t::too_large) {
        fail(rtsp_failure_t::protocol, "the camera's answer is not RTSP as expected: " + reader->reason());
        return;
      }
      if (item == interleaved_reader_t::item_t::data)
        continue; // media before the caller reads it, or after
      handle(reader->message());
      // The token comes first, since the other two are members of a session that may be gone.
      // After a hand-over the rest of the bytes has been passed to the caller; a null reader means
      // the connection was dropped, as by a redirect.
      if (!*token || handed_over || reader == nullptr)
        return;
    }
  }
}

// Takes messages from readable and, after the hand-over, from rtsp_session_message.
void rtsp_session_t::handle(wire_message_t &message) {
  if (message.request) {
    // The camera asks something (a keep-alive of its own, mostly).
    const std::string *seq = message.header("CSeq");
    // These get a plain 200 without being acted on, anything else a 501. A request without a CSeq
    // is answered with 0.
    bool known =
        message.method == "OPTIONS" || message.method == "GET_PARAMETER" || message.method == "SET_PARAMETER";
    std::string text = std::string("RTSP/1.0 ") + (known ? "200 OK" : "501 Not Implemented") +
                       "\r\nCSeq: " + (seq != nullptr ? *seq : "0") + "\r\n\r\n";
    if (writer != nullptr)
      writer->write(text);
    return;
  }
  // An answer is its request's by its CSeq alone: one numbered otherwise, or
  // not at all, may be the late answer to an earlier request (a keep-alive,
  // a TEARDOWN) and is left aside; the request still waits for its own.
  const std::string *seq = message.header("CSeq");
  if (seq == nullptr)
    return;
  auto found = pending.find(atoi(seq->c_str()));
  if (found == pending.end())
    return;
  // Moved out and erased before answered runs, because disconnect may clear pending on the way.
  // The copy here lasts through the call.
  request_t request = std::move(found->second);
  pending.erase(found);
  // The answer to a keep-alive must not stop the timer of a request still waited for.
  if (!request.keepalive)
    clear_source(&answer_timer);
  answered(request, message);
}

// Picks the login to use from a 401's WWW-Authenticate headers and keeps the challenge for
// login_header. False when neither MD5 Digest nor Basic is offered; login then stays as it was.
// The GstRTSPMessage exists only to pass the headers to GStreamer's parser.
bool rtsp_session_t::take_challenge(wire_message_t &answer) {
  GstRTSPMessage *message = nullptr;
  gst_rtsp_message_new_response(&message, GST_RTSP_STS_UNAUTHORIZED, nullptr, nullptr);
  for (const auto &field : answer.headers)
    if (g_ascii_strcasecmp(field.first.c_str(), "WWW-Authenticate") == 0)
      gst_rtsp_message_add_header(message, GST_RTSP_HDR_WWW_AUTHENTICATE, field.second.c_str());
  GstRTSPAuthCredential **credentials =
      gst_rtsp_message_parse_auth_credentials(message, GST_RTSP_HDR_WWW_AUTHENTICATE);
  bool basic = false;
  bool digest = false;
  for (GstRTSPAuthCredential **credential = credentials; credential != nullptr && *credential != nullptr;
       credential++) {
    // The first Digest challenge counts, later ones are passed over.
    if ((*credential)->scheme == GST_RTSP_AUTH_DIGEST && !digest) {
      digest = true;
      // A challenge need not name every field, so what an earlier one left is cleared first; an
      // old opaque would otherwise be sent with the new nonce.
      realm.clear(), nonce.clear(), opaque.clear(), algorithm.clear();
      qop_auth = false;
      // The count belongs to the nonce and starts over with it.
      nonce_count = 0;
      for (GstRTSPAuthParam **param = (*credential)->params; param != nullptr && *param != nullptr; param++) {
        std::string name = (*param)->name != nullptr ? (*param)->name : "";
        std::string value = (*param)->value != nullptr ? (*param)->value : "";
        if (g_ascii_strcasecmp(name.c_str(), "realm") == 0)
          realm = value;
        else if (g_ascii_strcasecmp(name.c_str(), "nonce") == 0)
          nonce = value;
        else if (g_ascii_strcasecmp(name.c_str(), "opaque") == 0)
          opaque = value;
        else if (g_ascii_strcasecmp(name.c_str(), "algorithm") == 0)
          algorithm = value;
        else if (g_ascii_strcasecmp(name.c_str(), "qop") == 0)
          qop_auth = contains_nocase(value, "auth");
      }
    } else if ((*credential)->scheme == GST_RTSP_AUTH_BASIC) {
      basic = true;
    }
  }
  if (credentials != nullptr)
    gst_rtsp_auth_credentials_free(credentials);
  gst_rtsp_message_free(message);
  // Digest goes before Basic, which sends the password merely encoded. No algorithm named means
  // MD5; with another one Basic is used if offered.
  if (digest && (algorithm.empty() || g_ascii_strcasecmp(algorithm.c_str(), "MD5") == 0))
    login = login_t::digest;
  else if (basic)
    login = login_t::basic;
  else
    return false;
  challenge_here = true;
  return true;
}

// Decides what an answer leads to, and the order of the tests counts. 401 comes first since any
// request can meet it; then keep-alives, so that their errors do not reach the tests that end the
// session; then TEARDOWN, for which any other code will do. Most branches can end the session, so
// nothing follows them but a return.
void rtsp_session_t::answered(const request_t &request, wire_message_t &answer) {
  int code = answer.code;
  if (code == 0) {
    if (!request.keepalive)
      fail(rtsp_failure_t::protocol, TEXT_NO_CODE);
    return;
  }
  // For a user given: the first 401 answers a request without login, so it is sent again with one.
  // A 401 to that finds login_retried set and fails, which keeps a wrong password from being sent
  // over and over.
  if (code == 401) {
    const std::string *challenge = answer.header("WWW-Authenticate");
    bool stale = challenge != nullptr && contains_nocase(*challenge, "stale=true");
    // A login is tried once: again only when the camera asks anew on a new
    // connection, or says the login was right but its nonce had expired.
    bool again = !user.empty() && !login_retried && (!request.with_login || !challenge_here || stale);
    // Not sent again: the next keep-alive carries the new login. One that is refused for good does
    // not end the session either.
    if (request.keepalive) {
      if (again && take_challenge(answer))
        login_retried = true;
      return;
    }
    if (!again || !take_challenge(answer)) {
      fail(rtsp_failure_t::login, TEXT_401);
      return;
    }
    // Set before resend, which may end the session if its write fails.
    login_retried = true;
    resend(request);
    return;
  }
  // Of the codes left only 454 is fatal here. 405, 501 and 551 say that GET_PARAMETER is not
  // supported, and OPTIONS takes its place.
  if (request.keepalive) {
    if (code == 454)
      fail(rtsp_failure_t::session_gone, TEXT_454);
    else if ((code == 405 || code == 501 || code == 551) && request.method == "GET_PARAMETER")
      keepalive_options = true;
    return;
  }
  if (request.method == "TEARDOWN") {
    finish_stop();
    return;
  }
  if (code == 403) {
    fail(rtsp_failure_t::login, TEXT_403);
    return;
  }
  // Redirects are followed while nothing is set up yet. A 3xx to SETUP or PLAY fails further down
  // like other codes outside 2xx.
  if (code >= 300 && code < 400 && (request.method == "OPTIONS" || request.method == "DESCRIBE")) {
    redirect(request, answer);
    return;
  }
  if (request.method == "OPTIONS") {
    options_answered(answer); // a camera that does not like OPTIONS may still describe
    return;
  }
  if (code == 454) {
    fail(rtsp_failure_t::session_gone, TEXT_454);
    return;
  }
  // next_setup tells how far UDP got. At 0 no stream is set up and the same connection can ask
  // again. Later, earlier streams are set up for UDP on this session, so it starts over on a new
  // connection with TCP for all of them.
  if (code == 461 && request.method == "SETUP" && !tcp) {
    // The camera refuses RTP over UDP: ask again for TCP.
    if (next_setup == 0) {
      tcp = true;
      close_udp();
      streams.clear();
      setup_next();
    } else {
      rtsp_session_restart_tcp(this);
    }
    return;
  }
  if (code == 404) {
    fail(rtsp_failure_t::status, TEXT_404);
    return;
  }
  // 461 arrives here once TCP is in use, when there is no other transport left to ask for.
  if (code < 200 || code >= 300) {
    fail(code == 461 ? rtsp_failure_t::transport : rtsp_failure_t::status,
         "the camera answered RTSP " + std::to_string(code) +
             (answer.reason.empty() ? "" : " " + answer.reason));
    return;
  }
  if (request.method == "DESCRIBE")
    describe_answered(answer);
  else if (request.method == "SETUP")
    setup_answered(answer);
  else if (request.method == "PLAY")
    play_answered(answer);
}

// Moves the session to the answer's Location and starts again there with OPTIONS. The new address
// is taken over first, then the login for it is settled, then the limits are checked.
void rtsp_session_t::redirect(const request_t & /*request*/, wire_message_t &answer) {
  const std::string *location = answer.header("Location");
  if (location == nullptr || location->empty()) {
    fail(rtsp_failure_t::status, "the camera answered RTSP " + std::to_string(answer.code) + " " +
                                     answer.reason + " without a Location");
    return;
  }
  // Noted before use_url overwrites url.
  visited.push_back(url);
  std::string target = *location;
  if (target[0] == '/') // a path on the same camera
    target = "rtsp://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
             std::to_string(port) + target;
  // TCP once chosen holds through redirects, whatever scheme Location has.
  bool saved_tcp = tcp;
  if (!use_url(target))
    return;
  tcp = tcp || saved_tcp;
  // Also true when a later redirect leads back home: the given login is restored then.
  if (g_ascii_strcasecmp(host.c_str(), home_host.c_str()) == 0 && port == home_port) {
    user = given_user;
    pass = given_pass;
  } else {
    // Whoever answers for the camera may send it anywhere: what the camera
    // was given to log in with stays with the camera.
    user = url_user;
    pass = url_pass;
    if (!told_away && callbacks.noted) {
      told_away = true;
      std::shared_ptr<bool> token = alive;
      callbacks.noted("redirected to another host (" +
                      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                      std::to_string(port) + "): followed without the camera's credentials");
      // The callback may have deleted the session.
      if (!*token)
        return;
    }
  }
  // With max_redirects at 3 the fourth redirect fails. A to B and back to A fails at once, as A is
  // in visited; so does a redirect to the same URL.
  if (static_cast<int>(visited.size()) > options.max_redirects ||
      std::find(visited.begin(), visited.end(), url) != visited.end()) {
    fail(rtsp_failure_t::redirects, "redirected too many times (RTSP 3xx): the redirects go round, or past " +
                                        std::to_string(options.max_redirects) + " locations");
    return;
  }
  login = login_t::none; // another place asks anew
  open_connection();
}

// Without a Public header, as in an error answer, get_parameter stays false and keep-alives use
// OPTIONS.
void rtsp_session_t::options_answered(wire_message_t &answer) {
  const std::string *methods = answer.header("Public");
  get_parameter = methods != nullptr && contains_nocase(*methods, "GET_PARAMETER");
  phase = phase_t::describe;
  request_t describe;
  describe.method = "DESCRIBE";
  describe.uri = url;
  describe.headers = "Accept: application/sdp\r\n";
  send(describe);
}

void rtsp_session_t::describe_answered(wire_message_t &answer) {
  const std::string *content_base = answer.header("Content-Base");
  const std::string *content_location = answer.header("Content-Location");
  // Relative controls are resolved against the first of these that is there: Content-Base,
  // Content-Location, the URL asked.
  base = content_base != nullptr ? *content_base : content_location != nullptr ? *content_location : url;
  if (sdp != nullptr)
    gst_sdp_message_free(sdp);
  // Null before parsing, so the freed description is not freed again by the destructor if parsing
  // fails.
  sdp = nullptr;
  if (gst_sdp_message_new_from_text(answer.body.c_str(), &sdp) != GST_SDP_OK || sdp == nullptr ||
      gst_sdp_message_medias_len(sdp) == 0) {
    fail(rtsp_failure_t::protocol, "the camera's description (SDP) names no stream");
    return;
  }
  // The session-level control; missing or "*", it is the base itself.
  aggregate = resolve_control(base, gst_sdp_message_get_attribute_val(sdp, "control"));
  // Set before the callback, since rtsp_session_setup may be called from inside it and does
  // nothing in another phase. The SDP passed stays the session's.
  phase = phase_t::described;
  if (callbacks.described)
    callbacks.described(sdp);
}

// Opens two UDP sockets on neighbouring ports, the even one for RTP and the next for RTCP, and
// notes the camera's address for reports and media. False after PAIR_ATTEMPTS tries, with no
// socket left open. Needs the connection, whose two ends give family and addresses.
bool rtsp_session_t::bind_pair(rtsp_stream_t &stream) {
  GSocketAddress *remote = g_socket_connection_get_remote_address(connection, nullptr);
  bool six = false;
  bool loopback = true;
  if (remote != nullptr && G_IS_INET_SOCKET_ADDRESS(remote)) {
    GInetAddress *address = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(remote));
    six = g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV6;
    loopback = g_inet_address_get_is_loopback(address);
    // Where receiver reports go: the camera's address, its RTCP port; and
    // where media may come from.
    gssize size = g_socket_address_get_native_size(remote);
    if (size > 0 && static_cast<size_t>(size) <= sizeof stream.server_rtcp &&
        g_socket_address_to_native(remote, &stream.server_rtcp, static_cast<gsize>(size), nullptr)) {
      stream.server_rtcp_len = static_cast<socklen_t>(size);
      stream.source = stream.server_rtcp;
      stream.source_len = stream.server_rtcp_len;
      // source names an address, whatever port the media comes from. server_rtcp gets its port
      // when SETUP is answered.
      set_address_port(&stream.source, 0);
    }
  }
  if (remote != nullptr)
    g_object_unref(remote);
  // The local address of the connection is the one that routes to the
  // camera: the media sockets listen there only.
  sockaddr_storage local{};
  // Stays 0 when the local address cannot be had or is of another family than the sockets; bind_to
  // then falls back to loopback or any address.
  socklen_t local_len = 0;
  GSocketAddress *here = g_socket_connection_get_local_address(connection, nullptr);
  if (here != nullptr) {
    gssize size = g_socket_address_get_native_size(here);
    if (size > 0 && static_cast<size_t>(size) <= sizeof local &&
        g_socket_address_to_native(here, &local, static_cast<gsize>(size), nullptr) &&
        local.ss_family == (six ? AF_INET6 : AF_INET))
      local_len = static_cast<socklen_t>(size);
    g_object_unref(here);
  }
  for (int attempt = 0; attempt < PAIR_ATTEMPTS; attempt++) {
    int family = six ? AF_INET6 : AF_INET;
    // New sockets for each try, as one that is bound cannot be bound to another port.
    int rtp = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int rtcp = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Binds to wanted and returns the port, or -1. A wanted of 0 lets the kernel choose, so the
    // port is read back with getsockname.
    auto bind_to = [&](int fd_, guint16 wanted) -> int {
      sockaddr_storage address{};
      socklen_t len = 0;
      if (local_len > 0) {
        address = local;
        len = local_len;
        set_address_port(&address, wanted);
      } else if (six) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = loopback ? in6addr_loopback : in6addr_any;
        in6->sin6_port = htons(wanted);
        len = sizeof *in6;
      } else {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&address);
        in4->sin_family = AF_INET;
        in4->sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
        in4->sin_port = htons(wanted);
        len = sizeof *in4;
      }
      if (bind(fd_, reinterpret_cast<sockaddr *>(&address), len) != 0)
        return -1;
      // getsockname takes the room there is in len and puts the size used there.
      len = sizeof address;
      if (getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &len) != 0)
        return -1;
      return ntohs(six ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
                       : reinterpret_cast<sockaddr_in *>(&address)->sin_port);
    };
    int got = rtp >= 0 && rtcp >= 0 ? bind_to(rtp, 0) : -1;
    // Given 50000, RTCP tries 50001. Given 50001, or with 50001 taken by another socket, both are
    // closed and the next try begins.
    if (got > 0 && got % 2 == 0 && got < 65535 && bind_to(rtcp, static_cast<guint16>(got + 1)) == got + 1) {
      stream.rtp_fd = rtp;
      stream.rtcp_fd = rtcp;
      stream.rtp_buffer = set_receive_buffer(rtp, MEDIA_RECEIVE_BUFFER);
      return true;
    }
    if (rtp >= 0)
      close(rtp);
    if (rtcp >= 0)
      close(rtcp);
  }
  return false;
}

// Sends SETUP for the next chosen media, or PLAY when none is left. setup_answered counts
// next_setup up and calls it again, so SETUPs go out one at a time.
void rtsp_session_t::setup_next() {
  if (next_setup >= chosen.size()) {
    play();
    return;
  }
  int index = chosen[next_setup];
  const GstSDPMedia *media = gst_sdp_message_get_media(sdp, static_cast<guint>(index));
  rtsp_stream_t stream;
  stream.media = index;
  stream.control = resolve_control(base, gst_sdp_media_get_attribute_val(media, "control"));
  stream.clock_rate = clock_rate_of(media);
  stream.tcp = tcp;
  request_t setup;
  setup.method = "SETUP";
  setup.uri = stream.control;
  if (tcp) {
    // Proposes 0-1 for the first stream, 2-3 for the second. The answer may name other channels,
    // which then replace these.
    stream.rtp_channel = static_cast<int>(next_setup * 2);
    stream.rtcp_channel = stream.rtp_channel + 1;
    setup.headers = "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(stream.rtp_channel) + "-" +
                    std::to_string(stream.rtcp_channel) + "\r\n";
  } else {
    if (!bind_pair(stream)) {
      fail(rtsp_failure_t::transport, "no pair of UDP ports to receive on");
      return;
    }
    // The RTP port is read back from the socket; RTCP is the next one, as bind_pair ensures.
    int rtp_port = 0;
    {
      sockaddr_storage address{};
      socklen_t len = sizeof address;
      getsockname(stream.rtp_fd, reinterpret_cast<sockaddr *>(&address), &len);
      rtp_port = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
                                                     : reinterpret_cast<sockaddr_in *>(&address)->sin_port);
    }
    setup.headers = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtp_port) + "-" +
                    std::to_string(rtp_port + 1) + "\r\n";
  }
  // Keeps streams[i] the entry of chosen[i].
  if (streams.size() > next_setup)
    streams.resize(next_setup);
  // Added before sending: setup_answered fills in the last entry, and close_udp finds the sockets
  // there if the write fails.
  streams.push_back(stream);
  send(setup);
}

void rtsp_session_t::setup_answered(wire_message_t &answer) {
  // SETUPs are not overlapped, so the last entry is the one answered.
  rtsp_stream_t &stream = streams.back();
  const std::string *session_header = answer.header("Session");
  // Kept from the first answer that has it. A restart over TCP empties session_id so that the new
  // session's id is taken.
  if (session_header != nullptr && session_id.empty())
    parse_session(*session_header, &session_id, &timeout);
  const std::string *transport_header = answer.header("Transport");
  // Without a Transport header that can be parsed the channels proposed stay in force.
  if (transport_header != nullptr) {
    GstRTSPTransport *transport = nullptr;
    gst_rtsp_transport_new(&transport);
    if (gst_rtsp_transport_parse(transport_header->c_str(), transport) == GST_RTSP_OK) {
      // An interleaved channel is one byte on the wire, so numbers outside 0 to 255 are not taken
      // over.
      if (stream.tcp && transport->interleaved.min >= 0 && transport->interleaved.max >= 0 &&
          transport->interleaved.min < 256 && transport->interleaved.max < 256) {
        stream.rtp_channel = transport->interleaved.min;
        stream.rtcp_channel = transport->interleaved.max;
      }
      if (!stream.tcp && transport->lower_transport == GST_RTSP_LOWER_TRANS_TCP) {
        // transport is local, so it can still be freed after fail; stream is not touched again, as
        // it may be gone with the session.
        fail(rtsp_failure_t::transport, "the camera answered SETUP over UDP with TCP");
        gst_rtsp_transport_free(transport);
        return;
      }
      // Media sent from another address than the camera's (RTSP's
      // source parameter) is taken from there.
      if (!stream.tcp && transport->source != nullptr) {
        GInetAddress *from = g_inet_address_new_from_string(transport->source);
        if (from != nullptr) {
          GSocketAddress *with_port = g_inet_socket_address_new(from, 0);
          sockaddr_storage native{};
          gssize size = g_socket_address_get_native_size(with_port);
          // An address of another family than the connection's is ignored: the sockets could not
          // receive from it.
          if (size > 0 && static_cast<size_t>(size) <= sizeof native &&
              g_socket_address_to_native(with_port, &native, static_cast<gsize>(size), nullptr) &&
              native.ss_family == stream.source.ss_family) {
            stream.source = native;
            stream.source_len = static_cast<socklen_t>(size);
          }
          g_object_unref(with_port);
          g_object_unref(from);
        }
      }
      stream.server_rtp_port = transport->server_port.min;
      // server_port=5000 without a second port gives 5001. With no server_port both values are -1,
      // which makes this 0, and no RTCP address is kept below.
      stream.server_rtcp_port =
          transport->server_port.max > 0 ? transport->server_port.max : transport->server_port.min + 1;
      // 0 stands for no SSRC in the answer.
      if (transport->ssrc != 0) {
        stream.has_ssrc = true;
        stream.ssrc = transport->ssrc;
      }
    }
    gst_rtsp_transport_free(transport);
  }
  // Completes the camera's RTCP address with its port. A length of 0 marks that there is nowhere
  // to send reports, as over TCP.
  if (!stream.tcp && stream.server_rtcp_len > 0 && stream.server_rtcp_port > 0) {
    auto port_value = htons(static_cast<guint16>(stream.server_rtcp_port));
    if (stream.server_rtcp.ss_family == AF_INET6)
      reinterpret_cast<sockaddr_in6 *>(&stream.server_rtcp)->sin6_port = port_value;
    else
      reinterpret_cast<sockaddr_in *>(&stream.server_rtcp)->sin_port = port_value;
  } else {
    stream.server_rtcp_len = 0;
  }
  // Counted on success only; the 461 branch in answered relies on that.
  next_setup++;
  setup_next();
}

void rtsp_session_t::play() {
  phase = phase_t::play;
  request_t request;
  request.method = "PLAY";
  request.uri = aggregate;
  // From the start, with no end.
  request.headers = "Range: npt=0.000-\r\n";
  send(request);
}

void rtsp_session_t::play_answered(wire_message_t &answer) {
  // From here on a broken connection counts as the end of playing and is told through ended, not
  // failed.
  phase = phase_t::playing;
  played = true;
  // The header may be missing; the streams then keep has_seq and has_rtptime as they were.
  const std::string *info = answer.header("RTP-Info");
  if (info != nullptr) {
    // An entry looks like "url=track1;seq=10;rtptime=3000", and a comma parts it from the next.
    g_auto(GStrv) entries = g_strsplit(info->c_str(), ",", -1);
    for (gchar **entry = entries; *entry != nullptr; entry++) {
      std::string entry_url;
      bool has_seq = false;
      bool has_time = false;
      guint64 seq = 0;
      guint64 rtptime = 0;
      g_auto(GStrv) fields = g_strsplit(*entry, ";", -1);
      for (gchar **field = fields; *field != nullptr; field++) {
        std::string text = g_strstrip(*field);
        if (starts_nocase(text, "url="))
          entry_url = text.substr(4);
        else if (starts_nocase(text, "seq=")) {
          has_seq = true;
          seq = g_ascii_strtoull(text.c_str() + 4, nullptr, 10);
        } else if (starts_nocase(text, "rtptime=")) {
          has_time = true;
          rtptime = g_ascii_strtoull(text.c_str() + 8, nullptr, 10);
        }
      }
      for (auto &stream : streams) {
        // Cameras give the stream's URL, or only its last part.
        bool match = streams.size() == 1 || entry_url == stream.control ||
                     (!entry_url.empty() && stream.control.size() >= entry_url.size() &&
                      stream.control.compare(stream.control.size() - entry_url.size(), entry_url.size(),
                                             entry_url) == 0) ||
                     (!stream.control.empty() && entry_url.size() >= stream.control.size() &&
                      entry_url.compare(entry_url.size() - stream.control.size(), stream.control.size(),
                                        stream.control) == 0);
        if (!match)
          continue;
        // The flags tell a field that was absent from one that is 0, which is a valid value for
        // both.
        stream.has_seq = has_seq;
        stream.seq = static_cast<guint16>(seq);
        stream.has_rtptime = has_time;
        stream.rtptime = static_cast<guint32>(rtptime);
        break;
      }
    }
  }
  rtsp_playing_t playing;
  playing.streams = streams;
  playing.tcp = tcp;
  playing.timeout = timeout;
  // Keep-alives at half the session's timeout, well inside it.
  playing.keepalive = std::max<gint64>(G_USEC_PER_SEC / 2, static_cast<gint64>(timeout) * G_USEC_PER_SEC / 2);
  if (tcp) {
    // The caller reads the connection from now on, from where we are.
    clear_source(&read_source);
    // Bytes not yet sent stay in the writer, which the caller gets below.
    clear_source(&write_source);
    handed_over = true;
    playing.tcp_fd = fd;
    // What was read past the PLAY answer. The caller has to parse these bytes before reading on,
    // or it would start in the middle of a frame.
    playing.already = reader->take_rest();
    playing.writer = writer;
    for (const auto &stream : streams) {
      playing.channels.add(static_cast<uint8_t>(stream.rtp_channel));
      playing.channels.add(static_cast<uint8_t>(stream.rtcp_channel));
    }
  }
  clear_source(&keepalive_timer);
  // keepalive is in microseconds, the timer in milliseconds: a timeout of 60 s gives 30000000 and
  // so 30000 here. A timeout of 1 s gives 500.
  keepalive_timer = timer(static_cast<guint>(playing.keepalive / 1000), on_keepalive);
  if (callbacks.playing)
    callbacks.playing(playing);
}

// Runs from the timer until it is cleared, and does nothing outside playing or without a
// connection.
void rtsp_session_t::keepalive() {
  if (phase != phase_t::playing || writer == nullptr)
    return;
  request_t request;
  // Makes send start no answer timer, so a camera that leaves these unanswered does not time out.
  request.keepalive = true;
  request.method = get_parameter && !keepalive_options ? "GET_PARAMETER" : "OPTIONS";
  request.uri = aggregate;
  keepalives++;
  // A camera that never answers them builds up no backlog.
  if (pending.size() > 8)
    pending.erase(pending.begin());
  // A failed write here ends the session through lost.
  send(request);
}

// Ends a session that has not got as far as playing, or that the camera no longer knows. While
// stopping there is nothing to report: a session let go of frees itself, another is left as it is.
void rtsp_session_t::fail(rtsp_failure_t kind, const std::string &reason) {
  if (phase == phase_t::stopping) {
    finish_stop();
    return;
  }
  disconnect();
  clear_source(&keepalive_timer);
  phase = phase_t::stopping; // nothing more happens but the caller's
  // Taken out and cleared before the call: nothing can be reported a second time, and the function
  // survives if it deletes the session.
  auto failed = callbacks.failed;
  callbacks = {};
  if (failed)
    failed(kind, reason);
}

// Tells a broken connection by when it broke: while playing through ended, earlier through failed
// as closed. During a TEARDOWN it finishes the stop.
void rtsp_session_t::lost(const std::string &reason) {
  if (phase == phase_t::stopping) {
    finish_stop();
    return;
  }
  if (phase != phase_t::playing) {
    fail(rtsp_failure_t::closed, reason);
    return;
  }
  disconnect();
  clear_source(&keepalive_timer);
  phase = phase_t::stopping;
  auto ended = callbacks.ended;
  callbacks = {};
  if (ended)
    ended(reason);
}

void rtsp_session_t::finish_stop() {
  // Only a session that rtsp_session_stop let go of frees itself.
  if (stopping_self)
    delete this;
}

// Drops the session at once, without a TEARDOWN; rtsp_session_stop is the call that sends one.
void rtsp_session_deleter_t::operator()(rtsp_session_t *session) const {
  delete session;
}

// The constructor takes the calling thread's default context, and nothing happens until that
// context runs.
rtsp_session_ptr rtsp_session_start(const rtsp_options_t &options, rtsp_callbacks_t callbacks) {
  rtsp_session_ptr session(new rtsp_session_t(options, std::move(callbacks)));
  // Everything, a failure too, is said from the context, never from here.
  session->start_source = session->timer(0, on_start);
  return session;
}

// media holds indexes into the SDP passed to described; those out of range are left out, and the
// order given is the order of SETUP. Ignored in another phase.
void rtsp_session_setup(rtsp_session_t *session, const std::vector<int> &media) {
  if (session->phase != phase_t::described || session->sdp == nullptr)
    return;
  session->chosen.clear();
  for (int index : media)
    if (index >= 0 && static_cast<guint>(index) < gst_sdp_message_medias_len(session->sdp))
      session->chosen.push_back(index);
  if (session->chosen.empty()) {
    // failed is called from inside this call, so the session may be gone when it returns.
    session->fail(rtsp_failure_t::status, "no stream to set up");
    return;
  }
  session->phase = phase_t::setup;
  session->next_setup = 0;
  session->setup_next();
}

// Begins the session again over TCP with the media already chosen. Does nothing before a choice is
// made or once the session is stopping.
void rtsp_session_restart_tcp(rtsp_session_t *session) {
  if (session->phase == phase_t::stopping || session->chosen.empty())
    return;
  // Let the camera go of the UDP session if it still listens.
  if (!session->session_id.empty() && session->writer != nullptr) {
    request_t teardown;
    teardown.method = "TEARDOWN";
    teardown.uri = session->aggregate;
    // Nobody waits for this answer, since the connection is replaced right after.
    teardown.keepalive = true;
    session->send(teardown);
  }
  clear_source(&session->keepalive_timer);
  session->close_udp();
  session->streams.clear();
  // Emptied only after the TEARDOWN that needs it, and before the new SETUP, which must not carry
  // the old id.
  session->session_id.clear();
  session->timeout = DEFAULT_TIMEOUT;
  session->tcp = true;
  // Tells connected to go straight to SETUP.
  session->restarting = true;
  session->open_connection();
}

// For the RTSP messages the caller finds among the media over TCP. Before the hand-over the
// session reads them itself, so a call then is ignored.
void rtsp_session_message(rtsp_session_t *session, wire_message_t &message) {
  if (session->handed_over)
    session->handle(message);
}

// The caller's counterpart to lost: after the hand-over only the reader of the connection sees it
// close.
void rtsp_session_closed(rtsp_session_t *session, const std::string &reason) {
  if (session->handed_over)
    session->lost(reason);
}

// Takes over ownership: the session outlives this call if a TEARDOWN has to go out, and deletes
// itself on the answer, the timeout or a failure. With the callbacks cleared nothing more is said
// to the caller.
void rtsp_session_stop(rtsp_session_ptr session) {
  rtsp_session_t *self = session.release();
  self->callbacks = {};
  clear_source(&self->keepalive_timer);
  self->stopping_self = true;
  // Worked out before phase is overwritten. Without a connection or a session id there is nothing
  // to tear down.
  bool can_ask = self->connection != nullptr && !self->session_id.empty() && self->phase != phase_t::stopping;
  self->phase = phase_t::stopping;
  if (!can_ask) {
    delete self;
    return;
  }
  if (self->handed_over) {
    // Read the connection again, for TEARDOWN's answer.
    self->handed_over = false;
    // A new reader, since the rest of the old one went to the caller. From here on the caller must
    // leave the connection alone, or the two would split its bytes.
    self->reader = std::make_unique<interleaved_reader_t>(self->options.limit);
    GSocket *socket = g_socket_connection_get_socket(self->connection);
    self->read_source =
        g_socket_create_source(socket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
    g_source_set_callback(self->read_source, G_SOURCE_FUNC(on_readable), self, nullptr);
    g_source_attach(self->read_source, self->context);
  }
  // Media stops here, without waiting for the camera's answer.
  self->close_udp();
  self->tearing_down = true;
  sessions_tearing_down++;
  // Limits the wait for the answer, so the session is freed even if the camera stays silent.
  self->teardown_timer =
      self->timer(static_cast<guint>(self->options.teardown_timeout) * 1000, on_teardown_timeout);
  // A connection that fails as TEARDOWN is written ends the session there.
  std::shared_ptr<bool> token = self->alive;
  request_t teardown;
  teardown.method = "TEARDOWN";
  teardown.uri = self->aggregate;
  self->send(teardown);
  // send has started the usual answer timer, but teardown_timer sets the limit here. The token is
  // read first because a failed write has deleted the session by now.
  if (*token)
    clear_source(&self->answer_timer);
}

// Back at 0 once each TEARDOWN under way has been answered, has failed or has timed out.
int rtsp_sessions_tearing_down() {
  return sessions_tearing_down;
}

// The same choice as in keepalive; the two have to change together.
std::string rtsp_session_keepalive_method(const rtsp_session_t *session) {
  return session->get_parameter && !session->keepalive_options ? "GET_PARAMETER" : "OPTIONS";
}

int rtsp_session_keepalives(const rtsp_session_t *session) {
  return session->keepalives;
}
