#include "retention/recording.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iterator>
#include <map>
#include <string_view>
#include <unordered_map>

#include "fileio/fileio.h"

namespace {

constexpr gint64 HOUR_US = gint64{3600} * G_USEC_PER_SEC;
const char *const REC_DIR = "rec";
const char *const SEGMENT_URI_PREFIX = "../../";

// A descriptor closed with its holder.
struct fd_t {
  int fd = -1;
  explicit fd_t(int f) : fd(f) {}
  fd_t(const fd_t &) = delete;
  fd_t &operator=(const fd_t &) = delete;
  ~fd_t() {
    if (fd >= 0)
      close(fd);
  }
};

long long duration_ms(double seconds) {
  return seconds > 0 ? std::llround(seconds * 1000) : 0;
}

int whole_seconds(double seconds) {
  return static_cast<int>((duration_ms(seconds) + 500) / 1000);
}

// Days since the epoch of a civil date, and back (proleptic Gregorian).
gint64 days_from_civil(gint64 y, gint64 m, gint64 d) {
  y -= m <= 2 ? 1 : 0;
  gint64 era = (y >= 0 ? y : y - 399) / 400;
  gint64 yoe = y - era * 400;
  gint64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  gint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(gint64 z, gint64 *y, gint64 *m, gint64 *d) {
  z += 719468;
  gint64 era = (z >= 0 ? z : z - 146096) / 146097;
  gint64 doe = z - era * 146097;
  gint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  gint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  gint64 mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp + (mp < 10 ? 3 : -9);
  *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

// "2026-12-16T05:12:33.123Z".
std::string format_date(gint64 us) {
  gint64 seconds = us / G_USEC_PER_SEC;
  gint64 day = seconds / 86400;
  gint64 rest = seconds % 86400;
  gint64 y = 0, m = 0, d = 0;
  civil_from_days(day, &y, &m, &d);
  g_autofree gchar *text =
      g_strdup_printf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", static_cast<int>(y), static_cast<int>(m),
                      static_cast<int>(d), static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                      static_cast<int>(rest % 60), static_cast<int>(us % G_USEC_PER_SEC / 1000));
  return text;
}

// Digits of text at [pos, pos + n) as a number; -1 when not all digits.
gint64 digits(std::string_view text, size_t pos, size_t n) {
  if (pos + n > text.size())
    return -1;
  gint64 v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (!g_ascii_isdigit(text[i]))
      return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// The dates the hourly playlists hold ("2026-12-16T05:12:33.123Z"); any
// other form through GLib. -1 when unreadable.
gint64 read_date(std::string_view text) {
  if (text.size() == 24 && text[4] == '-' && text[7] == '-' && text[10] == 'T' && text[13] == ':' &&
      text[16] == ':' && text[19] == '.' && text[23] == 'Z') {
    gint64 y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    gint64 h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    gint64 ms = digits(text, 20, 3);
    if (y >= 0 && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h >= 0 && h < 24 && mi >= 0 && mi < 60 &&
        s >= 0 && s < 61 && ms >= 0)
      return ((days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s) * 1000 + ms) * 1000;
    return -1;
  }
  g_autoptr(GDateTime) time = g_date_time_new_from_iso8601(std::string(text).c_str(), nullptr);
  if (time == nullptr)
    return -1;
  return g_date_time_to_unix(time) * G_USEC_PER_SEC + g_date_time_get_microsecond(time);
}

std::string date_dir(gint64 hour) {
  gint64 y = 0, m = 0, d = 0;
  civil_from_days(hour / 24, &y, &m, &d);
  g_autofree gchar *text =
      g_strdup_printf("%04d-%02d-%02d", static_cast<int>(y), static_cast<int>(m), static_cast<int>(d));
  return text;
}

std::string hour_file(gint64 hour) {
  g_autofree gchar *text = g_strdup_printf("%02d.m3u8", static_cast<int>(hour % 24));
  return text;
}

// The hour of "YYYY-MM-DD" and "HH.m3u8"; -1 when they are not such names.
gint64 hour_of_names(std::string_view date, std::string_view file) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-' || file.size() != 7 || file.substr(2) != ".m3u8")
    return -1;
  gint64 y = digits(date, 0, 4), m = digits(date, 5, 2), d = digits(date, 8, 2), h = digits(file, 0, 2);
  if (y < 1970 || m < 1 || m > 12 || d < 1 || d > 31 || h < 0 || h > 23)
    return -1;
  return days_from_civil(y, m, d) * 24 + h;
}

// Opens (making it when make is set) a directory below dirfd, never through
// a link; -1 when it cannot.
int subdir(int dirfd, const std::string &name, bool make) {
  if (make && mkdirat(dirfd, name.c_str(), 0777) != 0 && errno != EEXIST)
    return -1;
  return open_directory_at(dirfd, name);
}

// The directory of an hour's playlist, rec/YYYY-MM-DD; -1 when it cannot be
// opened (or made, with make).
int open_hour_dir(int dirfd, gint64 hour, bool make) {
  fd_t rec(subdir(dirfd, REC_DIR, make));
  if (rec.fd < 0)
    return -1;
  return subdir(rec.fd, date_dir(hour), make);
}

void entry_text(std::string *text, const recorded_t &segment, bool mark) {
  if (mark)
    *text += "#EXT-X-DISCONTINUITY\n";
  if (segment.start_us >= 0) {
    *text += "#EXT-X-PROGRAM-DATE-TIME:";
    *text += format_date(segment.start_us);
    *text += '\n';
  }
  long long ms = duration_ms(segment.duration);
  g_autofree gchar *extinf = g_strdup_printf("#EXTINF:%lld.%03lld,\n", ms / 1000, ms % 1000);
  *text += extinf;
  *text += SEGMENT_URI_PREFIX;
  *text += segment_name(segment.number);
  *text += '\n';
}

std::string header_text(int target, bool ended) {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:";
  text += std::to_string(target);
  text += "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:";
  text += ended ? "VOD\n" : "EVENT\n";
  return text;
}

// Whether segment follows prev not seamlessly: a new session, or files
// missing between them. A session's first segment is marked even where it
// begins a playlist, so that the break is read back at start.
bool breaks(const recorded_t *prev, const recorded_t &segment) {
  return segment.discontinuity || (prev != nullptr && segment.number != prev->number + 1);
}

using index_it = std::deque<recorded_t>::const_iterator;

// The index's segments of an hour (the index runs by time).
std::pair<index_it, index_it> hour_range(const recording_t *rec, gint64 hour) {
  auto first = std::lower_bound(rec->index.begin(), rec->index.end(), hour * HOUR_US,
                                [](const recorded_t &s, gint64 t) { return s.start_us < t; });
  auto last = std::lower_bound(first, rec->index.end(), (hour + 1) * HOUR_US,
                               [](const recorded_t &s, gint64 t) { return s.start_us < t; });
  return {first, last};
}

// What an hourly playlist lists.
struct hour_listing_t {
  std::vector<recorded_t> segments;
  int target = 0;
  bool ended = false;
};

void parse_hour(std::string_view text, hour_listing_t *listing) {
  recorded_t next;
  bool has_extinf = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.rfind("#EXTINF:", 0) == 0) {
      std::string value(line.substr(8, line.find(',') - 8));
      next.duration = g_ascii_strtod(value.c_str(), nullptr);
      has_extinf = true;
    } else if (line.rfind("#EXT-X-PROGRAM-DATE-TIME:", 0) == 0) {
      next.start_us = read_date(line.substr(25));
    } else if (line == "#EXT-X-DISCONTINUITY") {
      next.discontinuity = true;
    } else if (line.rfind("#EXT-X-TARGETDURATION:", 0) == 0) {
      listing->target = static_cast<int>(digits(line, 22, line.size() - 22));
    } else if (line == "#EXT-X-ENDLIST") {
      listing->ended = true;
    } else if (!line.empty() && line.front() != '#') {
      std::string name(line.rfind(SEGMENT_URI_PREFIX, 0) == 0 ? line.substr(6) : line);
      if (has_extinf && parse_segment_name(name, &next.number))
        listing->segments.push_back(next);
      next = recorded_t{};
      has_extinf = false;
    }
  }
}

// Every hourly playlist of the directory, by hour.
std::map<gint64, hour_listing_t> read_hours(int dirfd) {
  std::map<gint64, hour_listing_t> hours;
  fd_t rec(subdir(dirfd, REC_DIR, false));
  if (rec.fd < 0)
    return hours;
  int listing = openat(rec.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *days = listing >= 0 ? fdopendir(listing) : nullptr;
  if (days == nullptr) {
    if (listing >= 0)
      close(listing);
    return hours;
  }
  while (const struct dirent *day = readdir(days)) {
    std::string date = day->d_name;
    if (date.size() != 10)
      continue;
    fd_t dayfd(open_directory_at(rec.fd, date));
    int files_fd = dayfd.fd >= 0 ? openat(dayfd.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    DIR *files = files_fd >= 0 ? fdopendir(files_fd) : nullptr;
    if (files == nullptr) {
      if (files_fd >= 0)
        close(files_fd);
      continue;
    }
    while (const struct dirent *file = readdir(files)) {
      gint64 hour = hour_of_names(date, file->d_name);
      std::string text;
      if (hour >= 0 && read_file_at(dayfd.fd, file->d_name, &text))
        parse_hour(text, &hours[hour]);
    }
    closedir(files);
  }
  closedir(days);
  return hours;
}

// Writes the hour's playlist anew from the index.
bool write_hour(recording_t *rec, gint64 hour, std::string *why) {
  auto [first, last] = hour_range(rec, hour);
  bool open = hour == rec->open_hour;
  if (first == last) {
    fd_t day(open_hour_dir(rec->dirfd, hour, false));
    if (day.fd >= 0) {
      unlinkat(day.fd, hour_file(hour).c_str(), 0);
      fd_t recfd(subdir(rec->dirfd, REC_DIR, false));
      if (recfd.fd >= 0)
        unlinkat(recfd.fd, date_dir(hour).c_str(), AT_REMOVEDIR); // only when empty
    }
    if (open)
      rec->open_listed = false;
    return true;
  }
  int target = rec->target_duration;
  for (auto it = first; it != last; ++it)
    target = std::max(target, whole_seconds(it->duration));
  std::string text = header_text(target, !open);
  const recorded_t *prev = nullptr;
  for (auto it = first; it != last; ++it) {
    entry_text(&text, *it, breaks(prev, *it));
    prev = &*it;
  }
  if (!open)
    text += "#EXT-X-ENDLIST\n";
  fd_t day(open_hour_dir(rec->dirfd, hour, true));
  if (day.fd < 0) {
    *why = std::string("cannot make its directory: ") + g_strerror(errno);
    return false;
  }
  if (!write_file_at(day.fd, hour_file(hour), text, why))
    return false;
  if (open) {
    rec->open_target = target;
    rec->open_listed = true;
  }
  return true;
}

std::string failure(const recording_t *rec, gint64 hour, const std::string &why) {
  return "cannot write " + rec->dir + "/" + hour_playlist_name(hour) + ": " + why;
}

// Deletes the oldest kept segment of rec; false (with the failure noted)
// when its file cannot be removed.
bool delete_oldest(retention_pass_t *pass, recording_t *rec) {
  const recorded_t &oldest = rec->index.front();
  std::string name = segment_name(oldest.number);
  // unlinkat removes a link itself, never what it points to.
  if (unlinkat(rec->dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
    pass->failures.push_back("cannot remove " + rec->dir + "/" + name + ": " + g_strerror(errno));
    return false;
  }
  pass->touched.insert({rec, hour_of(oldest.start_us)});
  rec->bytes -= std::min(rec->bytes, oldest.bytes);
  rec->index.pop_front();
  return true;
}

// Whether the camera's own limits want its oldest segment gone.
bool over_limits(const retention_camera_t &camera, gint64 now) {
  const recording_t *rec = camera.rec;
  const retention_limits_t &limits = camera.limits;
  if (rec->index.size() <= limits.protect)
    return false;
  if (limits.max_files > 0 && rec->index.size() > static_cast<size_t>(limits.max_files))
    return true;
  if (limits.keep_size > 0 && rec->bytes > limits.keep_size)
    return true;
  const recorded_t &oldest = rec->index.front();
  gint64 end = oldest.start_us + static_cast<gint64>(oldest.duration * G_USEC_PER_SEC);
  return limits.keep_for > 0 && end < now - limits.keep_for;
}

} // namespace

void inbox_push(recording_inbox_t *inbox, const recorded_t &segment) {
  std::lock_guard<std::mutex> guard(inbox->lock);
  inbox->closed.push_back(segment);
}

std::vector<recorded_t> inbox_take(recording_inbox_t *inbox) {
  std::lock_guard<std::mutex> guard(inbox->lock);
  std::vector<recorded_t> taken;
  taken.swap(inbox->closed);
  return taken;
}

gint64 hour_of(gint64 us) {
  return us >= 0 ? us / HOUR_US : 0;
}

std::string hour_playlist_name(gint64 hour) {
  return std::string(REC_DIR) + "/" + date_dir(hour) + "/" + hour_file(hour);
}

std::vector<std::string> recording_open(recording_t *rec, int dirfd, const std::string &dir,
                                        const playlist_t &live, int target_duration, gint64 now,
                                        bool repair) {
  std::vector<std::string> notes;
  *rec = recording_t{};
  rec->dir = dir;
  rec->dirfd = dirfd;
  rec->target_duration = std::max(1, target_duration);

  // Which segment files are there.
  std::vector<uint64_t> present;
  int listing = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (DIR *d = listing >= 0 ? fdopendir(listing) : nullptr) {
    while (const struct dirent *entry = readdir(d)) {
      uint64_t number = 0;
      if (parse_segment_name(entry->d_name, &number))
        present.push_back(number);
    }
    closedir(d);
  } else if (listing >= 0) {
    close(listing);
  }
  std::sort(present.begin(), present.end());

  // What the playlists say of them: the hourly ones, then the live one.
  std::map<gint64, hour_listing_t> hours = read_hours(dirfd);
  std::unordered_map<uint64_t, recorded_t> known;
  known.reserve(present.size());
  for (const auto &[hour, listing_of_hour] : hours)
    for (const recorded_t &s : listing_of_hour.segments)
      known.emplace(s.number, s);
  // Segments the live playlist lists but no hour does (the service stopped
  // before it listed them there): their hours are written anew.
  std::set<gint64> unlisted;
  for (const playlist_entry_t &entry : live.entries) {
    uint64_t number = 0;
    if (parse_segment_name(entry.uri, &number) && entry.program_date_us >= 0 &&
        known
            .emplace(number,
                     recorded_t{number, entry.program_date_us, entry.duration, 0, entry.discontinuity})
            .second)
      unlisted.insert(hour_of(entry.program_date_us));
  }

  for (uint64_t number : present) {
    struct stat st {};
    if (fstatat(dirfd, segment_name(number).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue; // a link is no segment of this directory (and never followed)
    recorded_t segment;
    auto it = known.find(number);
    if (it != known.end()) {
      segment = it->second;
    } else {
      // Listed nowhere (cut short by a crash): dated by its last write.
      segment.number = number;
      segment.start_us = static_cast<gint64>(st.st_mtim.tv_sec) * G_USEC_PER_SEC;
    }
    if (segment.start_us < 0)
      segment.start_us = static_cast<gint64>(st.st_mtim.tv_sec) * G_USEC_PER_SEC;
    segment.bytes = static_cast<uint64_t>(st.st_size);
    rec->bytes += segment.bytes;
    rec->index.push_back(segment);
  }
  // The index runs by time as the files were numbered; a clock set back
  // leaves a date out of order, which is moved up to its predecessor's.
  for (size_t i = 1; i < rec->index.size(); i++)
    rec->index[i].start_us = std::max(rec->index[i].start_us, rec->index[i - 1].start_us);

  // The newest hour is appended again while it runs.
  if (!hours.empty()) {
    gint64 newest = hours.rbegin()->first;
    if (!hours.rbegin()->second.ended && newest == hour_of(now)) {
      rec->open_hour = newest;
      rec->open_target = hours.rbegin()->second.target;
      rec->open_listed = !hours.rbegin()->second.segments.empty();
    }
  }
  if (!repair)
    return notes;
  // Hours that list files now missing, or that are over but were never
  // closed (the service stopped meanwhile), are written anew.
  for (const auto &[hour, listing_of_hour] : hours) {
    auto [first, last] = hour_range(rec, hour);
    bool whole = static_cast<size_t>(last - first) == listing_of_hour.segments.size();
    if (whole && (listing_of_hour.ended || hour == rec->open_hour))
      continue;
    unlisted.insert(hour);
  }
  for (gint64 hour : unlisted) {
    std::string why;
    if (!write_hour(rec, hour, &why))
      notes.push_back(failure(rec, hour, why));
  }
  return notes;
}

std::vector<std::string> recording_add(recording_t *rec, const recorded_t &segment) {
  std::vector<std::string> failures;
  recorded_t s = segment;
  if (!rec->index.empty())
    s.start_us = std::max(s.start_us, rec->index.back().start_us);
  const recorded_t *prev = rec->index.empty() ? nullptr : &rec->index.back();
  bool mark = breaks(prev, s);
  rec->index.push_back(s);
  rec->bytes += s.bytes;
  if (rec->dirfd < 0)
    return failures;
  gint64 hour = hour_of(s.start_us);
  std::string why;
  if (hour != rec->open_hour) {
    if (rec->open_hour >= 0) {
      gint64 done = rec->open_hour;
      rec->open_hour = -1;
      if (!write_hour(rec, done, &why))
        failures.push_back(failure(rec, done, why));
    }
    rec->open_hour = hour;
    rec->open_listed = false;
    rec->open_target = 0;
  }
  // A new hour's file, or a segment longer than its target: the hour is
  // written whole (at most an hour of segments); otherwise appended.
  if (!rec->open_listed || whole_seconds(s.duration) > rec->open_target) {
    if (!write_hour(rec, hour, &why))
      failures.push_back(failure(rec, hour, why));
    return failures;
  }
  std::string text;
  entry_text(&text, s, mark);
  fd_t day(open_hour_dir(rec->dirfd, hour, false));
  fd_t file(day.fd >= 0
                ? openat(day.fd, hour_file(hour).c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC)
                : -1);
  if (file.fd < 0 || write(file.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    // Written whole instead (the file may have gone, or be cut short).
    if (!write_hour(rec, hour, &why))
      failures.push_back(failure(rec, hour, why));
  }
  return failures;
}

std::vector<std::string> recording_close_hour(recording_t *rec, gint64 now, gint64 slack) {
  std::vector<std::string> failures;
  if (rec->open_hour < 0 || rec->dirfd < 0 || now < (rec->open_hour + 1) * HOUR_US + slack)
    return failures;
  gint64 done = rec->open_hour;
  rec->open_hour = -1;
  std::string why;
  if (!write_hour(rec, done, &why))
    failures.push_back(failure(rec, done, why));
  return failures;
}

bool recording_write_hour(recording_t *rec, gint64 hour, std::string *why) {
  return write_hour(rec, hour, why);
}

bool filesystem_space(int fd, uint64_t *free_bytes, uint64_t *total_bytes) {
  struct statvfs st {};
  if (fstatvfs(fd, &st) != 0)
    return false;
  *free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  *total_bytes = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  return true;
}

void retention_begin(retention_pass_t *pass, const free_space_fn &space, int fd, uint64_t min_free,
                     int min_free_percent) {
  *pass = retention_pass_t{};
  pass->active = true;
  if ((min_free == 0 && min_free_percent == 0) || fd < 0)
    return;
  uint64_t free_bytes = 0;
  uint64_t total = 0;
  if (!space(fd, &free_bytes, &total))
    return;
  uint64_t wanted = min_free_percent > 0 ? total / 100 * static_cast<uint64_t>(min_free_percent) : min_free;
  pass->free_before = free_bytes;
  pass->min_free = wanted;
  if (free_bytes < wanted)
    pass->space_wanted = wanted - free_bytes;
}

bool retention_step(retention_pass_t *pass, const std::vector<retention_camera_t> &cameras, gint64 now,
                    size_t budget) {
  size_t done = 0;
  // Each camera's own limits first.
  for (const retention_camera_t &camera : cameras) {
    if (camera.rec->dirfd < 0)
      continue;
    while (done < budget && over_limits(camera, now)) {
      uint64_t bytes = camera.rec->index.front().bytes;
      if (!delete_oldest(pass, camera.rec))
        break;
      done++;
      pass->limit_files++;
      pass->space_wanted -= std::min(pass->space_wanted, bytes);
    }
  }
  // Then the free space: the oldest segment of all cameras goes first.
  while (done < budget && pass->space_wanted > 0) {
    const retention_camera_t *oldest = nullptr;
    for (const retention_camera_t &camera : cameras) {
      const recording_t *rec = camera.rec;
      if (rec->dirfd < 0 || rec->index.size() <= camera.limits.protect)
        continue;
      if (oldest == nullptr || rec->index.front().start_us < oldest->rec->index.front().start_us)
        oldest = &camera;
    }
    if (oldest == nullptr)
      break; // nothing left but live windows
    uint64_t bytes = oldest->rec->index.front().bytes;
    if (!delete_oldest(pass, oldest->rec))
      break;
    done++;
    pass->space_files++;
    pass->space_bytes += bytes;
    pass->space_cameras.insert(oldest->name);
    pass->space_wanted -= std::min(pass->space_wanted, bytes);
  }
  if (done >= budget)
    return true;
  for (const auto &[rec, hour] : pass->touched) {
    std::string why;
    if (!write_hour(rec, hour, &why))
      pass->failures.push_back(failure(rec, hour, why));
  }
  pass->touched.clear();
  pass->active = false;
  return false;
}

std::string retention_summary(const retention_pass_t &pass) {
  if (pass.space_files == 0)
    return {};
  std::string cameras;
  for (const std::string &name : pass.space_cameras)
    cameras += (cameras.empty() ? "" : ", ") + name;
  g_autofree gchar *text = g_strdup_printf(
      "free space %" G_GUINT64_FORMAT " MiB below min-free %" G_GUINT64_FORMAT
      " MiB: deleted the %" G_GUINT64_FORMAT " oldest segments (%" G_GUINT64_FORMAT " MiB) of cameras %s",
      pass.free_before >> 20, pass.min_free >> 20, pass.space_files, pass.space_bytes >> 20, cameras.c_str());
  return text;
}

bool recording_clip(const recording_t &whole, gint64 from, gint64 to, int out_fd, std::string *why) {
  if (to <= from) {
    *why = "the span ends before it begins";
    return false;
  }
  // Only segments a playlist lists: a file listed nowhere may be one being
  // written, or cut short.
  recording_t rec;
  rec.dir = whole.dir;
  rec.dirfd = whole.dirfd;
  std::copy_if(whole.index.begin(), whole.index.end(), std::back_inserter(rec.index),
               [](const recorded_t &s) { return s.duration > 0; });
  if (rec.index.empty()) {
    *why = "no segment is kept";
    return false;
  }
  auto end_of = [](const recorded_t &s) {
    return s.start_us + static_cast<gint64>(s.duration * G_USEC_PER_SEC);
  };
  const recorded_t &first = rec.index.front();
  const recorded_t &last = rec.index.back();
  if (from < first.start_us) {
    *why = "the span begins before the oldest segment kept (" + format_date(first.start_us) + ")";
    return false;
  }
  if (to > end_of(last)) {
    *why = "the span ends after the newest segment kept (" + format_date(end_of(last)) + ")";
    return false;
  }
  // From the segment holding from (the last to begin at or before it; the
  // next one when from falls in a break), to the one holding to.
  auto begin = std::upper_bound(rec.index.begin(), rec.index.end(), from,
                                [](gint64 t, const recorded_t &s) { return t < s.start_us; });
  --begin;
  if (end_of(*begin) <= from)
    ++begin;
  auto end = std::lower_bound(begin, rec.index.end(), to,
                              [](const recorded_t &s, gint64 t) { return s.start_us < t; });
  if (begin >= end) {
    *why = "no segment is kept between " + format_date(from) + " and " + format_date(to);
    return false;
  }
  for (auto it = begin; it != end; ++it) {
    std::string data;
    if (!read_file_at(rec.dirfd, segment_name(it->number), &data)) {
      *why = "cannot read " + rec.dir + "/" + segment_name(it->number) + ": " + g_strerror(errno);
      return false;
    }
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = write(out_fd, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        *why = std::string("cannot write: ") + g_strerror(errno);
        return false;
      }
      off += static_cast<size_t>(n);
    }
  }
  return true;
}
