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
#include "playlist/hour_playlist.h"
#include "retention/retime.h"

namespace {

constexpr gint64 HOUR_US = gint64{3600} * G_USEC_PER_SEC;
const char *const REC_DIR = "rec";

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
  return subdir(rec.fd, hour_dir_name(hour), make);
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
        hour_parse(text, &hours[hour]);
    }
    closedir(files);
  }
  closedir(days);
  return hours;
}

// Rewrites a file with text no longer than it, in its own blocks: on a full
// filesystem, where no new file can be written, a playlist still loses the
// segments about to be deleted (and deleting them makes room). Not atomic:
// a reader may see a mix, once, and read it again.
bool shrink_in_place(int dirfd, const std::string &name, const std::string &text) {
  fd_t file(openat(dirfd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) < text.size())
    return false;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = pwrite(file.fd, text.data() + off, text.size() - off, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    off += static_cast<size_t>(n);
  }
  return ftruncate(file.fd, static_cast<off_t>(text.size())) == 0;
}

// Writes the hour's playlist anew from the index.
bool write_hour(recording_t *rec, gint64 hour, std::string *why) {
  auto [first, last] = hour_range(rec, hour);
  bool open = hour == rec->open_hour;
  if (first == last) {
    fd_t day(open_hour_dir(rec->dirfd, hour, false));
    if (day.fd >= 0) {
      unlinkat(day.fd, hour_file_name(hour).c_str(), 0);
      fd_t recfd(subdir(rec->dirfd, REC_DIR, false));
      if (recfd.fd >= 0)
        unlinkat(recfd.fd, hour_dir_name(hour).c_str(), AT_REMOVEDIR); // only when empty
    }
    if (open)
      rec->open_listed = false;
    return true;
  }
  int target = rec->target_duration;
  for (auto it = first; it != last; ++it)
    target = std::max(target, hour_target(it->duration));
  std::string text = hour_header(target, !open);
  const recorded_t *prev = nullptr;
  for (auto it = first; it != last; ++it) {
    hour_append_entry(&text, {it->number, it->start_us, it->duration, it->bytes, false}, breaks(prev, *it));
    prev = &*it;
  }
  if (!open)
    text += "#EXT-X-ENDLIST\n";
  fd_t day(open_hour_dir(rec->dirfd, hour, true));
  if (day.fd < 0) {
    *why = std::string("cannot make its directory: ") + g_strerror(errno);
    return false;
  }
  if (!write_file_at(day.fd, hour_file_name(hour), text, why)) {
    bool full = errno == ENOSPC || errno == EDQUOT;
    if (!full || !shrink_in_place(day.fd, hour_file_name(hour), text))
      return false;
  }
  if (open) {
    rec->open_target = target;
    rec->open_listed = true;
  }
  return true;
}

std::string failure(const recording_t *rec, gint64 hour, const std::string &why) {
  return "cannot write " + rec->dir + "/" + hour_playlist_name(hour) + ": " + why;
}

// Takes the oldest kept segment of rec out of the index (for space: of the
// camera named so); its file goes once the playlists no longer list it
// (remove_doomed).
void delete_oldest(retention_pass_t *pass, recording_t *rec, const std::string &for_space) {
  const recorded_t &oldest = rec->index.front();
  pass->doomed.push_back({rec, oldest, for_space});
  pass->touched.insert({rec, hour_of(oldest.start_us)});
  rec->bytes -= std::min(rec->bytes, oldest.bytes);
  rec->index.pop_front();
}

// Rewrites the hours that lost segments, then removes their files. The
// segments of an hour that could not be rewritten are listed there still:
// their files stay, back in the index. Returns how many stayed.
size_t remove_doomed(retention_pass_t *pass) {
  std::set<std::pair<recording_t *, gint64>> unwritten;
  for (const auto &[rec, hour] : pass->touched) {
    std::string why;
    if (!write_hour(rec, hour, &why)) {
      pass->failures.push_back(failure(rec, hour, why));
      unwritten.insert({rec, hour});
    }
  }
  pass->touched.clear();
  auto stays = [&](const retention_pass_t::doomed_t &d) {
    return unwritten.count({d.rec, hour_of(d.segment.start_us)}) != 0;
  };
  size_t kept = 0;
  // Newest first: each camera's segments were taken from the front of its
  // index in order, and go back there in the reverse order.
  for (auto it = pass->doomed.rbegin(); it != pass->doomed.rend(); ++it) {
    if (!stays(*it))
      continue;
    it->rec->index.push_front(it->segment);
    it->rec->bytes += it->segment.bytes;
    kept++;
  }
  for (const retention_pass_t::doomed_t &d : pass->doomed) {
    if (stays(d))
      continue;
    std::string name = segment_name(d.segment.number);
    // unlinkat removes a link itself, never what it points to. A file that
    // cannot be removed is no longer indexed; the next start finds it.
    if (unlinkat(d.rec->dirfd, name.c_str(), 0) != 0 && errno != ENOENT)
      pass->failures.push_back("cannot remove " + d.rec->dir + "/" + name + ": " + g_strerror(errno));
    if (d.camera.empty()) {
      pass->limit_files++;
    } else {
      pass->space_files++;
      pass->space_bytes += d.segment.bytes;
      pass->space_cameras.insert(d.camera);
    }
  }
  pass->doomed.clear();
  return kept;
}

// Whether the camera's own limits want its oldest segment gone.
bool over_limits(const retention_camera_t &camera, gint64 now, gint64 now_mono) {
  const recording_t *rec = camera.rec;
  const retention_limits_t &limits = camera.limits;
  if (rec->index.size() <= limits.protect)
    return false;
  if (limits.max_files > 0 && rec->index.size() > static_cast<size_t>(limits.max_files))
    return true;
  if (limits.keep_size > 0 && rec->bytes > limits.keep_size)
    return true;
  if (limits.keep_for <= 0)
    return false;
  const recorded_t &oldest = rec->index.front();
  gint64 length = static_cast<gint64>(oldest.duration * G_USEC_PER_SEC);
  // Its date says its age, unless it was recorded since the start: then the
  // monotonic clock must agree (the system clock may have been set since).
  return oldest.start_us + length < now - limits.keep_for &&
         (oldest.recorded_mono < 0 || oldest.recorded_mono + length < now_mono - limits.keep_for);
}

} // namespace

void inbox_push(recording_inbox_t *inbox, const recorded_t &segment) {
  recorded_t closed = segment;
  if (closed.recorded_mono < 0)
    closed.recorded_mono = g_get_monotonic_time() - static_cast<gint64>(closed.duration * G_USEC_PER_SEC);
  std::lock_guard<std::mutex> guard(inbox->lock);
  inbox->closed.push_back(closed);
}

std::vector<recorded_t> inbox_take(recording_inbox_t *inbox) {
  std::lock_guard<std::mutex> guard(inbox->lock);
  std::vector<recorded_t> taken;
  taken.swap(inbox->closed);
  return taken;
}

void inbox_set_in_use(recording_inbox_t *inbox, std::vector<in_use_t> in_use) {
  std::lock_guard<std::mutex> guard(inbox->lock);
  inbox->in_use = std::move(in_use);
  inbox->in_use_known = true;
}

bool inbox_in_use_from(recording_inbox_t *inbox, gint64 now, uint64_t *from) {
  std::lock_guard<std::mutex> guard(inbox->lock);
  *from = in_use_from(inbox->in_use, now, UINT64_MAX);
  return inbox->in_use_known;
}

gint64 hour_of(gint64 us) {
  return us >= 0 ? us / HOUR_US : 0;
}

std::string hour_playlist_name(gint64 hour) {
  return std::string(REC_DIR) + "/" + hour_dir_name(hour) + "/" + hour_file_name(hour);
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
  // A link is no segment of this directory (and is never followed); a
  // type the listing does not tell is asked below.
  std::vector<std::pair<uint64_t, bool>> present; // number, whether surely a file
  int listing = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (DIR *d = listing >= 0 ? fdopendir(listing) : nullptr) {
    while (const struct dirent *entry = readdir(d)) {
      uint64_t number = 0;
      if ((entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) &&
          parse_segment_name(entry->d_name, &number))
        present.emplace_back(number, entry->d_type == DT_REG);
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
    for (const hour_entry_t &s : listing_of_hour.segments)
      known.emplace(s.number, recorded_t{s.number, s.start_us, s.duration, s.bytes, s.discontinuity});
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

  for (const auto &[number, surely_file] : present) {
    recorded_t segment;
    auto it = known.find(number);
    if (it != known.end())
      segment = it->second;
    segment.number = number;
    // The hourly playlists give each file's size: no file is asked but those
    // they do not list (listed nowhere: cut short by a crash, dated by their
    // last write) and those the listing could not tell.
    if (!surely_file || segment.bytes == 0 || segment.start_us < 0) {
      struct stat st {};
      if (fstatat(dirfd, segment_name(number).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        continue;
      if (segment.start_us < 0 || it == known.end())
        segment.start_us = static_cast<gint64>(st.st_mtim.tv_sec) * G_USEC_PER_SEC;
      segment.bytes = static_cast<uint64_t>(st.st_size);
    }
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
  // The index runs by time: a date before the previous segment's (the
  // system clock was set back) follows that segment's end instead.
  if (!rec->index.empty() && s.start_us < rec->index.back().start_us) {
    const recorded_t &prev = rec->index.back();
    s.start_us = prev.start_us + static_cast<gint64>(prev.duration * G_USEC_PER_SEC);
  }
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
  if (!rec->open_listed || hour_target(s.duration) > rec->open_target) {
    if (!write_hour(rec, hour, &why))
      failures.push_back(failure(rec, hour, why));
    return failures;
  }
  std::string text;
  hour_append_entry(&text, {s.number, s.start_us, s.duration, s.bytes, false}, mark);
  fd_t day(open_hour_dir(rec->dirfd, hour, false));
  fd_t file(day.fd >= 0
                ? openat(day.fd, hour_file_name(hour).c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC)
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
                    gint64 now_mono, size_t budget) {
  size_t done = 0;
  // Below min-free, room is made for what the cameras write before the next
  // pass too: the newest segment of each.
  if (pass->space_wanted > 0 && !pass->headroom) {
    pass->headroom = true;
    for (const retention_camera_t &camera : cameras)
      if (camera.rec->dirfd >= 0 && !camera.rec->index.empty())
        pass->space_wanted += camera.rec->index.back().bytes;
  }
  // Each camera's own limits first.
  for (const retention_camera_t &camera : cameras) {
    if (camera.rec->dirfd < 0)
      continue;
    while (done < budget && over_limits(camera, now, now_mono)) {
      uint64_t bytes = camera.rec->index.front().bytes;
      delete_oldest(pass, camera.rec, {});
      done++;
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
    delete_oldest(pass, oldest->rec, oldest->name);
    done++;
    pass->space_wanted -= std::min(pass->space_wanted, bytes);
  }
  // A playlist that could not be rewritten ends the pass: what it lists
  // stays until a later pass can rewrite it.
  if (remove_doomed(pass) == 0 && done >= budget)
    return true;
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

namespace {

// Where the clip's timeline stands: the moved presentation time of the
// latest segment's first frame, and that segment; the offset in force.
struct clip_clock_t {
  bool started = false;
  int64_t start = 0; // ticks, moved
  gint64 start_us = 0;
  double duration = 0;
  int64_t offset = 0;
};

// The offset (ticks) for a segment of the clip whose first frame is shown
// at pts (-1: not found; the offset in force stays).
int64_t clip_offset(clip_clock_t *clock, const recorded_t &segment, int64_t pts) {
  if (pts < 0)
    return clock->offset;
  if (!clock->started) {
    clock->started = true;
  } else {
    // Where its dates place it, and where the segment before ends.
    int64_t expected =
        clock->start + (segment.start_us - clock->start_us) * TS_TICKS_PER_SECOND / G_USEC_PER_SEC;
    int64_t end = clock->start + std::llround(clock->duration * TS_TICKS_PER_SECOND);
    int64_t moved = pts + clock->offset;
    // Timestamps that do not follow on (a new session's start anywhere; a
    // second's leeway for dates written to the millisecond), or that go back
    // before the end of the segment before (more than its duration's
    // rounding to the millisecond).
    if (std::llabs(ts_time_diff(moved, expected)) > TS_TICKS_PER_SECOND ||
        ts_time_diff(moved, end) < -TS_TICKS_PER_SECOND / 100) {
      int64_t target = std::max(expected, end + TS_TICKS_PER_SECOND / 10);
      clock->offset = ts_time_diff(target, pts);
    }
  }
  clock->start = clock->started ? pts + clock->offset : pts;
  clock->start_us = segment.start_us;
  clock->duration = segment.duration;
  return clock->offset;
}

} // namespace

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
    *why = "the span begins before the oldest segment kept (" + utc_date_text(first.start_us) + ")";
    return false;
  }
  if (to > end_of(last)) {
    *why = "the span ends after the newest segment kept (" + utc_date_text(end_of(last)) + ")";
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
    *why = "no segment is kept between " + utc_date_text(from) + " and " + utc_date_text(to);
    return false;
  }
  // The segments of one session continue each other's timestamps; a new
  // session's start again from anywhere. Each session's segments are moved
  // by one offset, so that the clip's timestamps increase throughout, the
  // breaks as the gaps their dates tell (never less than the end of the
  // segment before).
  clip_clock_t clock;
  for (auto it = begin; it != end; ++it) {
    std::string data;
    if (!read_file_at(rec.dirfd, segment_name(it->number), &data)) {
      *why = "cannot read " + rec.dir + "/" + segment_name(it->number) + ": " + g_strerror(errno);
      return false;
    }
    auto *bytes = reinterpret_cast<uint8_t *>(data.data());
    int64_t offset = clip_offset(&clock, *it, ts_first_video_pts(bytes, data.size()));
    if (offset != 0)
      ts_shift_times(bytes, data.size(), offset);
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
