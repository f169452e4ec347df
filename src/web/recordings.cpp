#include "web/recordings.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "fileio/fileio.h"
#include "playlist/hour_playlist.h"
#include "playlist/playlist.h"

namespace {

const char *const PLAYLIST_TYPE = "application/vnd.apple.mpegurl";
const char *const JSON_TYPE = "application/json";
constexpr long long HOUR_US = 3600LL * G_USEC_PER_SEC;

// A descriptor closed when it goes out of scope.
struct fd_t {
  int fd = -1;
  explicit fd_t(int value) : fd(value) {}
  fd_t(const fd_t &) = delete;
  fd_t &operator=(const fd_t &) = delete;
  ~fd_t() {
    if (fd >= 0)
      close(fd);
  }
};

struct dir_closer {
  void operator()(DIR *dir) const { closedir(dir); }
};

// The names in the directory dirfd (not "." nor "..").
std::vector<std::string> names_in(int dirfd) {
  std::vector<std::string> names;
  int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return names;
  std::unique_ptr<DIR, dir_closer> dir(fdopendir(fd));
  if (!dir) {
    close(fd);
    return names;
  }
  while (const struct dirent *entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..")
      names.push_back(name);
  }
  return names;
}

// The hour of "YYYY-MM-DD" alone (its first hour); -1 when not such a name.
gint64 day_of_name(const std::string &name) {
  gint64 hour = hour_of_names(name, "00.m3u8");
  return hour >= 0 && hour_dir_name(hour) == name ? hour : -1;
}

// The hours that have a playlist, oldest first, that begin before to_hour
// and end after from_hour (hours since the epoch).
std::vector<gint64> hours_kept(int camera_fd, gint64 from_hour, gint64 to_hour) {
  std::vector<gint64> hours;
  fd_t rec(open_directory_at(camera_fd, "rec"));
  if (rec.fd < 0)
    return hours;
  for (const std::string &day : names_in(rec.fd)) {
    gint64 first = day_of_name(day);
    if (first < 0 || first + 24 <= from_hour || first > to_hour)
      continue;
    fd_t day_fd(open_directory_at(rec.fd, day));
    if (day_fd.fd < 0)
      continue;
    for (const std::string &file : names_in(day_fd.fd)) {
      gint64 hour = hour_of_names(day, file);
      if (hour < 0 || hour_file_name(hour) != file || hour < from_hour || hour > to_hour)
        continue;
      struct stat st {};
      if (fstatat(day_fd.fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        hours.push_back(hour);
    }
  }
  std::sort(hours.begin(), hours.end());
  return hours;
}

// A time as the query gives it ("2026-12-16T05:00:00Z", an offset, or no
// zone: UTC), in µs since the epoch; false when it cannot be read.
bool read_time(const char *text, long long *us) {
  if (text == nullptr || text[0] == '\0')
    return false;
  g_autoptr(GTimeZone) utc = g_time_zone_new_utc();
  g_autoptr(GDateTime) time = g_date_time_new_from_iso8601(text, utc);
  if (time == nullptr)
    return false;
  *us = g_date_time_to_unix(time) * G_USEC_PER_SEC + g_date_time_get_microsecond(time);
  return true;
}

int open_camera(const std::string &basedir, const std::string &camera) {
  fd_t base(open(basedir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (base.fd < 0)
    return -1;
  return open_directory_or_link_at(base.fd, camera, nullptr);
}

recordings_reply_t answer_hour(int camera_fd, const std::string &day, const std::string &file) {
  recordings_reply_t reply;
  gint64 hour = hour_of_names(day, file);
  if (hour < 0 || hour_dir_name(hour) != day || hour_file_name(hour) != file)
    return reply;
  fd_t rec(open_directory_at(camera_fd, "rec"));
  fd_t day_fd(rec.fd >= 0 ? open_directory_at(rec.fd, day) : -1);
  if (day_fd.fd < 0 || !read_file_at(day_fd.fd, file, &reply.body)) {
    reply.body.clear();
    return reply;
  }
  reply.status = 200;
  reply.type = PLAYLIST_TYPE;
  return reply;
}

recordings_reply_t answer_hours(int camera_fd) {
  recordings_reply_t reply;
  reply.status = 200;
  reply.type = JSON_TYPE;
  reply.body = "[";
  bool first = true;
  for (gint64 hour : hours_kept(camera_fd, 0, G_MAXINT64 / HOUR_US)) {
    reply.body += first ? "\"" : ",\"";
    first = false;
    reply.body += hour_dir_name(hour) + "/" + hour_file_name(hour).substr(0, 2) + "\"";
  }
  reply.body += "]\n";
  return reply;
}

// The longest span one range playlist covers: a day of 1 s segments is
// about 8 MB of text, and a month of them would take the machine's memory.
constexpr long long MAX_SPAN_US = 24LL * HOUR_US;

recordings_reply_t answer_range(int camera_fd, const char *query, GCancellable *cancellable) {
  recordings_reply_t reply;
  reply.status = 400;
  if (query == nullptr)
    return reply;
  // '+' is an offset's sign here, not a space.
  g_autoptr(GHashTable) params = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr);
  long long from = 0;
  long long to = 0;
  if (params == nullptr ||
      !read_time(static_cast<const char *>(g_hash_table_lookup(params, "from")), &from) ||
      !read_time(static_cast<const char *>(g_hash_table_lookup(params, "to")), &to) || to <= from ||
      to - from > MAX_SPAN_US)
    return reply;
  reply.body = recordings_range(camera_fd, from, to, cancellable);
  reply.status = reply.body.empty() ? 404 : 200;
  reply.type = reply.body.empty() ? "" : PLAYLIST_TYPE;
  return reply;
}

} // namespace

bool recordings_path(const std::vector<std::string> &parts) {
  return (parts.size() == 2 && parts[1] == "range.m3u8") || (parts.size() >= 3 && parts[1] == "rec");
}

recordings_reply_t recordings_answer(const std::string &basedir, const std::vector<std::string> &parts,
                                     const char *query, GCancellable *cancellable) {
  recordings_reply_t reply;
  if (!recordings_path(parts))
    return reply;
  fd_t camera(open_camera(basedir, parts[0]));
  if (camera.fd < 0)
    return reply;
  if (parts.size() == 2)
    return answer_range(camera.fd, query, cancellable);
  if (parts.size() == 3 && parts[2] == "hours.json")
    return answer_hours(camera.fd);
  if (parts.size() == 4)
    return answer_hour(camera.fd, parts[2], parts[3]);
  return reply;
}

namespace {

struct question_t {
  std::string basedir;
  std::vector<std::string> parts;
  std::string query;
  bool has_query = false;
};

void answer_in_thread(GTask *task, gpointer /*source*/, gpointer data, GCancellable *cancellable) {
  const auto *question = static_cast<const question_t *>(data);
  auto *reply = new recordings_reply_t(
      recordings_answer(question->basedir, question->parts,
                        question->has_query ? question->query.c_str() : nullptr, cancellable));
  g_task_return_pointer(task, reply, [](gpointer p) { delete static_cast<recordings_reply_t *>(p); });
}

} // namespace

void recordings_answer_async(const std::string &basedir, const std::vector<std::string> &parts,
                             const char *query, GCancellable *cancellable, GAsyncReadyCallback callback,
                             gpointer data) {
  auto *question = new question_t{basedir, parts, query != nullptr ? query : "", query != nullptr};
  g_autoptr(GTask) task = g_task_new(nullptr, cancellable, callback, data);
  g_task_set_task_data(task, question, [](gpointer p) { delete static_cast<question_t *>(p); });
  g_task_run_in_thread(task, answer_in_thread);
}

recordings_reply_t recordings_answer_finish(GAsyncResult *result) {
  std::unique_ptr<recordings_reply_t> reply(
      static_cast<recordings_reply_t *>(g_task_propagate_pointer(G_TASK(result), nullptr)));
  return reply ? std::move(*reply) : recordings_reply_t{};
}

namespace {

// A request waiting for a worker's answer. The main loop owns it.
struct waiting_t {
  SoupServerMessage *msg = nullptr; // owned reference
  recordings_respond_fn respond;
  gulong finished = 0;
  // Cancelled when the request finishes before its answer: the worker
  // stops reading, and nothing more is sent.
  GCancellable *cancellable = g_cancellable_new(); // owned
};

// Requests being read by workers at once, at most; how many are (main loop).
constexpr size_t MAX_READING = 4;
constexpr unsigned STATUS_TOO_MANY_REQUESTS = 429;
size_t reading = 0;

void on_finished(SoupServerMessage * /*msg*/, gpointer data) {
  g_cancellable_cancel(static_cast<waiting_t *>(data)->cancellable);
}

void on_answer(GObject * /*source*/, GAsyncResult *result, gpointer data) {
  auto *waiting = static_cast<waiting_t *>(data);
  recordings_reply_t reply = recordings_answer_finish(result);
  reading--;
  if (!g_cancellable_is_cancelled(waiting->cancellable) && waiting->respond(waiting->msg, reply))
    soup_server_message_unpause(waiting->msg);
  g_signal_handler_disconnect(waiting->msg, waiting->finished);
  g_object_unref(waiting->msg);
  g_object_unref(waiting->cancellable);
  delete waiting;
}

} // namespace

void recordings_serve(SoupServerMessage *msg, const std::string &basedir,
                      const std::vector<std::string> &parts, recordings_respond_fn respond) {
  if (reading >= MAX_READING) {
    recordings_reply_t busy;
    busy.status = STATUS_TOO_MANY_REQUESTS;
    respond(msg, busy);
    return;
  }
  reading++;
  auto *waiting = new waiting_t();
  waiting->msg = static_cast<SoupServerMessage *>(g_object_ref(msg));
  waiting->respond = std::move(respond);
  waiting->finished = g_signal_connect(msg, "finished", G_CALLBACK(on_finished), waiting);
  soup_server_message_pause(msg);
  recordings_answer_async(basedir, parts, g_uri_get_query(soup_server_message_get_uri(msg)),
                          waiting->cancellable, on_answer, waiting);
}

std::string recordings_range(int dirfd, long long from_us, long long to_us, GCancellable *cancellable) {
  // A segment is listed in the hour it begins: the hour before from may
  // hold one that reaches into the span.
  gint64 from_hour = from_us / HOUR_US - 1;
  gint64 to_hour = (to_us - 1) / HOUR_US;
  std::vector<hour_entry_t> entries;
  fd_t rec(open_directory_at(dirfd, "rec"));
  for (gint64 hour : hours_kept(dirfd, from_hour, to_hour)) {
    if (g_cancellable_is_cancelled(cancellable))
      return {};
    fd_t day(open_directory_at(rec.fd, hour_dir_name(hour)));
    std::string text;
    if (day.fd < 0 || !read_file_at(day.fd, hour_file_name(hour), &text))
      continue;
    hour_listing_t listing;
    hour_parse(text, &listing);
    for (const hour_entry_t &entry : listing.segments) {
      if (entry.start_us < 0 || entry.start_us >= to_us ||
          entry.start_us + static_cast<long long>(entry.duration * G_USEC_PER_SEC) <= from_us)
        continue;
      // Only files that are there: retention may have deleted one that its
      // hour still lists until the playlist is rewritten.
      struct stat st {};
      if (fstatat(dirfd, segment_name(entry.number).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode))
        continue;
      entries.push_back(entry);
    }
  }
  if (entries.empty())
    return {};
  std::sort(entries.begin(), entries.end(),
            [](const hour_entry_t &a, const hour_entry_t &b) { return a.number < b.number; });
  int target = 1;
  for (const hour_entry_t &entry : entries)
    target = std::max(target, hour_target(entry.duration));
  std::string text = hour_header(target, true);
  for (size_t i = 0; i < entries.size(); i++) {
    // A break where a session began, or where files are missing between two.
    bool mark = i > 0 && (entries[i].discontinuity || entries[i].number != entries[i - 1].number + 1);
    hour_append_entry(&text, entries[i], mark, "");
  }
  text += "#EXT-X-ENDLIST\n";
  return text;
}
