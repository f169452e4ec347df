#include "segmenter/segmenter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "playlist/playlist.h"
#include "tsmux/dts.h"
#include "tsmux/tsmux.h"

namespace {

// A segment may end this much before target: cameras' timestamps jitter,
// and two 1 s key-frame intervals often measure a little under 2 s.
constexpr GstClockTime CUT_SLACK = 250 * GST_MSECOND;

// Segment files are written in blocks of this size: a 2 Mbit/s camera's
// file takes about four write()s a second rather than sixty (stdio's own
// buffer is a page), each a dear system call on the receive thread. Files
// are listed only once closed, and parts go out from memory, so nothing
// waits for the bytes held back.
constexpr size_t WRITE_BUFFER = size_t{64} * 1024;

// Longest a segment may grow without a key frame before the camera's first
// key-frame interval is known (then: twice the longest interval seen, or
// twice the target, whichever is longer). Past it the segment ends and
// nothing is written until the next key frame: a camera that stops sending
// key frames must not grow one file without bound.
constexpr GstClockTime FIRST_SPAN_LIMIT = 30 * GST_SECOND;

// A part may run over its target by this much: timestamps jitter by a
// fraction of a millisecond.
constexpr GstClockTime PART_SLACK = GST_MSECOND;

// The system clock set by more than this against the monotonic clock (NTP
// correcting a clock that started wrong, an operator's date command) dates
// the segments anew from the next one on.
constexpr gint64 CLOCK_JUMP = G_USEC_PER_SEC;

} // namespace

segment_part_fn segmenter_part_ready = nullptr;
guint64 segmenter_part_target = 0;

struct segmenter_t {
  std::string dir;    // for messages
  std::string camera; // its last component: the camera's name, for the parts
  // The camera directory the files go into: a duplicate of the camera's
  // descriptor, owned by the segmenter (closed with it).
  int dirfd = -1;
  GstClockTime target = 0;
  segment_closed_fn on_closed = nullptr;
  gpointer user = nullptr;

  // Everything below is shared by every caller of the push functions.
  std::mutex lock;
  ts_muxer_t mux;
  dts_clock_t dts;              // decoding times of the video frames written
  std::vector<uint8_t> scratch; // transport packets of one access unit
  FILE *file = nullptr;
  // stdio's buffer for file, WRITE_BUFFER bytes.
  std::unique_ptr<char[]> file_buffer;
  std::string name;         // of the open file, in dirfd
  std::string path;         // the same, for messages
  uint64_t number = 0;      // of the open file
  uint64_t next_number = 0; // for the next file
  GstClockTime start_pts = GST_CLOCK_TIME_NONE;
  GstClockTime video_end = GST_CLOCK_TIME_NONE; // end of the latest frame written
  gint64 start_wall = -1;
  // Real time (µs) at which the first key frame of the run (the media since
  // the session's start or the latest gap) arrived, and its timestamp: the
  // run's segments are dated from it.
  gint64 anchor_wall = 0;
  GstClockTime anchor_pts = GST_CLOCK_TIME_NONE;
  gint64 anchor_skew = 0; // real less monotonic time (µs) when the run was dated
  bool first = true;      // the next segment follows none seamlessly
  // The segment in progress was dated anew (the system clock jumped): it is
  // marked as following the previous one not seamlessly, as its date does not.
  bool redated = false;

  // The latest video frame, to find gaps and frame durations.
  GstClockTime last_pts = GST_CLOCK_TIME_NONE;
  GstClockTime last_dts = GST_CLOCK_TIME_NONE;
  gint64 last_arrival = 0;                    // monotonic µs at which it was handed over
  GstClockTime frame_interval = 0;            // between the latest two frames
  GstClockTime key_pts = GST_CLOCK_TIME_NONE; // of the run's latest key frame
  // The latest audio frame written in the run: the audio's placement
  // against the video may step back when a better one is known (a sender
  // report after the first arrival), and frames that would go back in time
  // are left out until the audio has passed it.
  GstClockTime audio_pts = GST_CLOCK_TIME_NONE;
  GstClockTime longest_key_interval = 0; // of the session

  // Monotonic time (µs) of the latest key frame, or of the segmenter's
  // creation before the first: read by the relay's watchdog.
  std::atomic<gint64> key_frame_time{0};
  uint64_t bytes = 0;
  bool failed = false;
  // Why writing stopped (failed): errno and file.
  int failure_code = 0;
  std::string failure_path;

  // Parts of the segment in progress, where they are reported: the bytes
  // since the latest part boundary, where in the file they begin, and the
  // video they hold.
  segment_part_fn on_part = nullptr;
  GstClockTime part_target = 0;
  std::vector<uint8_t> part_bytes;
  uint32_t part_index = 0;
  uint64_t part_offset = 0;
  GstClockTime part_media = 0;  // video in the part in progress
  GstClockTime parts_media = 0; // video in the segment's earlier parts
  bool part_independent = false;
  int width = 0; // of the video in the segment, where its key frame tells (parts or none)
  int height = 0;
  double frame_rate = 0;

  ~segmenter_t() {
    if (file != nullptr)
      fclose(file);
    if (dirfd >= 0)
      close(dirfd);
  }
};

namespace {

// Reports the part in progress as complete, with duration seconds of video;
// the next part begins at the next byte.
void emit_part(segmenter_t *seg, GstClockTime duration, bool last, bool kept) {
  segment_part_t part;
  part.camera = seg->camera;
  part.segment = seg->number;
  part.index = seg->part_index++;
  part.offset = seg->part_offset;
  part.duration = static_cast<double>(duration) / GST_SECOND;
  part.independent = seg->part_independent;
  part.last = last;
  part.kept = kept;
  part.first_of_session = seg->first || seg->redated;
  part.program_date = seg->start_wall;
  if (part.index == 0) {
    part.width = seg->width;
    part.height = seg->height;
    part.frame_rate = seg->frame_rate;
  }
  seg->part_offset += seg->part_bytes.size();
  part.bytes = std::move(seg->part_bytes);
  seg->part_bytes.clear();
  seg->parts_media += duration;
  seg->part_media = 0;
  seg->part_independent = false;
  seg->on_part(std::move(part), seg->user);
}

// The segment in progress ends at end (its file closed, or removed where
// kept is false): its last part is complete. Its duration is that of its
// frames, as for every part (the segment's, from timestamps, may differ by
// their jitter).
void end_parts(segmenter_t *seg, GstClockTime end, bool kept) {
  if (seg->on_part == nullptr)
    return;
  GstClockTime duration = seg->part_media;
  if (duration == 0) {
    GstClockTime total = GST_CLOCK_TIME_IS_VALID(end) && end > seg->start_pts ? end - seg->start_pts : 0;
    duration = total > seg->parts_media ? total - seg->parts_media : 0;
  }
  emit_part(seg, duration, true, kept);
}

// A frame of duration begins at the latest frame boundary: the part in
// progress is complete first if the frame would take it past its target.
// Every part begins with the program's tables, as the segment does: a
// player may start at any part, and some find no stream without them.
void part_boundary(segmenter_t *seg, GstClockTime duration, bool key) {
  if (seg->on_part == nullptr || seg->part_media == 0)
    return;
  if (seg->part_media + duration <= seg->part_target + PART_SLACK)
    return;
  emit_part(seg, seg->part_media, false, true);
  seg->part_independent = key;
  ts_write_tables(&seg->mux, &seg->scratch);
}

// The size and frame rate of the video, for the segment beginning now: what
// the key frame's sequence parameter set says (no frame rate without its
// timing info).
void read_video_format(segmenter_t *seg, const segmenter_video_t &unit) {
  seg->width = 0;
  seg->height = 0;
  seg->frame_rate = 0;
  h264_sps_t sps;
  if (!h264_unit_sps(unit.data, unit.size, &sps))
    return;
  seg->width = sps.width;
  seg->height = sps.height;
  if (sps.frame_ns > 0)
    seg->frame_rate = 1e9 / static_cast<double>(sps.frame_ns);
}

// Whether a key frame brings a picture size other than the segment's (both
// known from their sequence parameter sets).
bool picture_resized(const segmenter_t *seg, const segmenter_video_t &unit) {
  h264_sps_t sps;
  if (seg->width == 0 || !h264_unit_sps(unit.data, unit.size, &sps) || sps.width == 0)
    return false;
  return sps.width != seg->width || sps.height != seg->height;
}

// Keeps a file that cannot be written for segmenter_failure; nothing more
// is written after it.
void fail(segmenter_t *seg, int err) {
  seg->failed = true;
  seg->failure_code = err;
  seg->failure_path = seg->path;
  if (seg->file != nullptr) {
    fclose(seg->file);
    seg->file = nullptr;
    unlinkat(seg->dirfd, seg->name.c_str(), 0);
    end_parts(seg, GST_CLOCK_TIME_NONE, false);
  }
}

// Closes the open file as a segment ending at end; false when the close
// failed (the file is then removed) and *err tells why.
bool close_segment(segmenter_t *seg, GstClockTime end, int *err) {
  FILE *file = seg->file;
  seg->file = nullptr;
  if (fclose(file) != 0) {
    *err = errno;
    unlinkat(seg->dirfd, seg->name.c_str(), 0);
    end_parts(seg, end, false);
    return false;
  }
  bool has_media = seg->bytes > 0 && GST_CLOCK_TIME_IS_VALID(end) && end > seg->start_pts;
  if (!has_media) {
    unlinkat(seg->dirfd, seg->name.c_str(), 0);
    end_parts(seg, end, false);
    return true;
  }
  segment_report_t report;
  report.number = seg->number;
  report.duration = static_cast<double>(end - seg->start_pts) / GST_SECOND;
  report.program_date = seg->start_wall;
  report.first_of_session = seg->first || seg->redated;
  report.bytes = seg->bytes;
  seg->on_closed(report, seg->user);
  end_parts(seg, end, true);
  seg->first = false;
  return true;
}

// Opens the next segment file; it must not exist (a name is never used
// twice), so a number that is taken is skipped.
bool open_segment(segmenter_t *seg, int *err) {
  for (int attempt = 0; attempt < 1000; attempt++) {
    seg->number = seg->next_number++;
    seg->name = segment_name(seg->number);
    seg->path = seg->dir + "/" + seg->name;
    // Fail rather than replace, and never through a link.
    int fd =
        openat(seg->dirfd, seg->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    seg->file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (fd >= 0 && seg->file == nullptr) {
      int fdopen_err = errno;
      close(fd);
      unlinkat(seg->dirfd, seg->name.c_str(), 0);
      errno = fdopen_err;
      break;
    }
    if (seg->file != nullptr) {
      // Without a buffer of its own, stdio keeps its page-sized one.
      if (seg->file_buffer == nullptr)
        seg->file_buffer = std::make_unique<char[]>(WRITE_BUFFER);
      setvbuf(seg->file, seg->file_buffer.get(), _IOFBF, WRITE_BUFFER);
      seg->bytes = 0;
      return true;
    }
    if (errno != EEXIST)
      break;
  }
  *err = errno;
  return false;
}

// Appends the scratch packets to the open file; false on a write error.
bool flush_scratch(segmenter_t *seg) {
  errno = 0;
  size_t n = seg->scratch.size();
  bool ok = fwrite(seg->scratch.data(), 1, n, seg->file) == n;
  seg->bytes += n;
  if (seg->on_part != nullptr)
    seg->part_bytes.insert(seg->part_bytes.end(), seg->scratch.begin(), seg->scratch.end());
  seg->scratch.clear();
  if (!ok)
    fail(seg, errno != 0 ? errno : EIO);
  return ok;
}

// A new segment begins with the key frame unit; with new_run it is marked
// as following none seamlessly.
bool cut(segmenter_t *seg, const segmenter_video_t &unit, bool new_run) {
  GstClockTime pts = unit.pts;
  int err = 0;
  if (seg->file != nullptr && !close_segment(seg, pts, &err)) {
    fail(seg, err);
    return false;
  }
  if (new_run)
    seg->first = true;
  if (!open_segment(seg, &err)) {
    fail(seg, err);
    return false;
  }
  // A run is dated from its first key frame's arrival, and again after the
  // system clock jumped: dates follow the system clock.
  gint64 skew = g_get_real_time() - g_get_monotonic_time();
  seg->redated = GST_CLOCK_TIME_IS_VALID(seg->anchor_pts) && std::abs(skew - seg->anchor_skew) > CLOCK_JUMP;
  if (!GST_CLOCK_TIME_IS_VALID(seg->anchor_pts) || seg->redated) {
    seg->anchor_wall = unit.arrived >= 0 ? unit.arrived : g_get_real_time();
    seg->anchor_pts = pts;
    seg->anchor_skew = skew;
  }
  seg->start_pts = pts;
  seg->video_end = GST_CLOCK_TIME_NONE;
  gint64 offset = pts >= seg->anchor_pts ? static_cast<gint64>((pts - seg->anchor_pts) / GST_USECOND)
                                         : -static_cast<gint64>((seg->anchor_pts - pts) / GST_USECOND);
  seg->start_wall = seg->anchor_wall + offset;
  if (seg->on_part != nullptr) {
    seg->part_bytes.clear();
    seg->part_index = 0;
    seg->part_offset = 0;
    seg->part_media = 0;
    seg->parts_media = 0;
    seg->part_independent = true;
  }
  read_video_format(seg, unit);
  ts_write_tables(&seg->mux, &seg->scratch);
  return true;
}

// Whether a hole lies between the latest frame and this one: more than two
// target durations without media, or timestamps that jump by as much.
bool follows_gap(const segmenter_t *seg, GstClockTime pts, gint64 arrival) {
  if (!GST_CLOCK_TIME_IS_VALID(seg->last_pts))
    return false;
  GstClockTime limit = 2 * seg->target;
  return arrival - seg->last_arrival > static_cast<gint64>(limit / GST_USECOND) ||
         pts > seg->last_pts + limit || pts + limit < seg->last_pts;
}

// Video a segment holds at least before a key frame may end it: the target
// less the slack. A run's first segment (after the session's start or a
// hole) ends at half that, so that a camera is listed sooner when it starts
// or comes back; the segments after it hold the whole target.
GstClockTime cut_after(const segmenter_t *seg) {
  GstClockTime least = seg->target > CUT_SLACK ? seg->target - CUT_SLACK : 0;
  return seg->first ? least / 2 : least;
}

// How long a segment may grow before a key frame must have come (with the
// cut's slack, so that one lost key frame ends no segment early).
GstClockTime span_limit(const segmenter_t *seg) {
  if (seg->longest_key_interval == 0)
    return std::max(2 * seg->target, FIRST_SPAN_LIMIT);
  return 2 * std::max(seg->target, seg->longest_key_interval) + CUT_SLACK;
}

// Ends the segment in progress with its last frame written (the media
// after it is dropped up to the next key frame, which begins a new run).
bool end_run(segmenter_t *seg) {
  int err = 0;
  if (!close_segment(seg, seg->video_end, &err)) {
    fail(seg, err);
    return false;
  }
  seg->first = true;
  seg->anchor_pts = GST_CLOCK_TIME_NONE;
  seg->audio_pts = GST_CLOCK_TIME_NONE;
  // The clock reference starts again at the next run's first frame: none is
  // filled in over the hole, ahead of that run's segment, and the run's
  // first packets say that the timeline starts anew.
  ts_new_timeline(&seg->mux);
  return true;
}

// Writes a video frame; the caller holds the lock.
void write_video_frame(segmenter_t *seg, const segmenter_video_t &frame) {
  GstClockTime pts = frame.pts;
  // Decoding time as the caller gives it (presentation time without one):
  // only to measure the frame interval; what is written comes from dts.h.
  GstClockTime order = GST_CLOCK_TIME_IS_VALID(frame.dts) ? frame.dts : pts;
  bool key = frame.key;
  if (seg->failed)
    return;
  gint64 arrival = g_get_monotonic_time();
  // Timestamps that start again within the run are a hole too, however
  // short: a segment never goes back in time.
  bool gap = follows_gap(seg, pts, arrival) || (seg->file != nullptr && dts_jumps_back(&seg->dts, pts));
  if (gap) {
    seg->frame_interval = 0;
    seg->key_pts = GST_CLOCK_TIME_NONE;
  } else if (GST_CLOCK_TIME_IS_VALID(seg->last_dts) && order > seg->last_dts) {
    seg->frame_interval = order - seg->last_dts;
  }
  seg->last_pts = pts;
  seg->last_dts = order;
  seg->last_arrival = arrival;
  GstClockTime duration = GST_CLOCK_TIME_IS_VALID(frame.duration) ? frame.duration : seg->frame_interval;
  // Presentation times alone jump ahead over B-frames: the frame duration
  // the stream's parameters state is the one to count with, once known.
  if (!GST_CLOCK_TIME_IS_VALID(frame.duration)) {
    h264_sps_t sps;
    if (seg->dts.frame_ns == 0 && key && h264_unit_sps(frame.data, frame.size, &sps))
      seg->dts.frame_ns = sps.frame_ns;
    if (seg->dts.frame_ns > 0)
      duration = seg->dts.frame_ns;
  }
  if (key) {
    seg->key_frame_time.store(arrival, std::memory_order_relaxed);
    if (GST_CLOCK_TIME_IS_VALID(seg->key_pts) && pts > seg->key_pts)
      seg->longest_key_interval = std::max(seg->longest_key_interval, pts - seg->key_pts);
    seg->key_pts = pts;
  }
  // A hole ends the segment at the last frame before it; so does a key
  // frame that is long overdue.
  bool overdue = !key && seg->file != nullptr && pts + duration > seg->start_pts + span_limit(seg);
  if (seg->file != nullptr && (gap || overdue) && !end_run(seg))
    return;
  // A key frame with a new picture size begins a segment at once, marked
  // as following none seamlessly: players set their decoders up anew there.
  bool resized = key && seg->file != nullptr && picture_resized(seg, frame);
  bool due = seg->file == nullptr || resized || pts >= seg->start_pts + cut_after(seg);
  if (key && due && !cut(seg, frame, resized))
    return;
  if (seg->file == nullptr)
    return; // before the run's first key frame
  part_boundary(seg, duration, key);
  // Decoding times are written from the frames' order (dts.h), whatever the
  // caller gave.
  gint64 dts = dts_next(&seg->dts, pts, duration, frame.data, frame.size);
  ts_write_video(&seg->mux, frame.data, frame.size, pts, dts, key, &seg->scratch);
  GstClockTime end = pts + duration;
  if (!GST_CLOCK_TIME_IS_VALID(seg->video_end) || end > seg->video_end)
    seg->video_end = end;
  seg->part_media += duration;
  flush_scratch(seg);
}

// Writes an ADTS frame; the caller holds the lock.
void write_audio_frame(segmenter_t *seg, const uint8_t *data, size_t size, GstClockTime pts) {
  if (seg->failed || seg->file == nullptr)
    return;
  if (GST_CLOCK_TIME_IS_VALID(seg->audio_pts) && pts <= seg->audio_pts)
    return;
  // A frame that is no valid AAC is left out (tsmux.h).
  if (ts_write_audio(&seg->mux, data, size, pts, &seg->scratch)) {
    seg->audio_pts = pts;
    flush_scratch(seg);
  }
}

} // namespace

std::shared_ptr<segmenter_t> segmenter_new(int dirfd, const std::string &dir, guint64 target,
                                           uint64_t first_number, segment_closed_fn on_closed,
                                           gpointer user) {
  auto seg = std::make_shared<segmenter_t>();
  seg->dir = dir;
  // Without a descriptor (none to spare), the first file fails as any
  // write would: the push says so, the relay is torn down.
  seg->dirfd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  seg->target = target;
  seg->next_number = first_number;
  seg->on_closed = on_closed;
  seg->user = user;
  seg->scratch.reserve(WRITE_BUFFER);
  if (segmenter_part_ready != nullptr && segmenter_part_target > 0) {
    g_autofree gchar *name = g_path_get_basename(dir.c_str());
    seg->camera = name;
    seg->on_part = segmenter_part_ready;
    seg->part_target = segmenter_part_target;
  }
  seg->key_frame_time.store(g_get_monotonic_time());
  return seg;
}

uint64_t segmenter_finish(const std::shared_ptr<segmenter_t> &segmenter) {
  segmenter_t *seg = segmenter.get();
  std::lock_guard<std::mutex> guard(seg->lock);
  if (seg->file != nullptr) {
    int err = 0;
    if (!close_segment(seg, seg->video_end, &err))
      g_message("cannot write %s: %s", seg->path.c_str(), g_strerror(err));
  }
  return seg->next_number;
}

gint64 segmenter_key_frame_time(const std::shared_ptr<segmenter_t> &segmenter) {
  return segmenter->key_frame_time.load(std::memory_order_relaxed);
}

void segmenter_take_direct(const std::shared_ptr<segmenter_t> &segmenter, bool audio) {
  std::lock_guard<std::mutex> guard(segmenter->lock);
  segmenter->mux.audio = audio;
}

bool segmenter_push_video(const std::shared_ptr<segmenter_t> &segmenter, const segmenter_video_t &unit) {
  segmenter_t *seg = segmenter.get();
  if (unit.data == nullptr || !GST_CLOCK_TIME_IS_VALID(unit.pts))
    return true;
  std::lock_guard<std::mutex> guard(seg->lock);
  write_video_frame(seg, unit);
  return !seg->failed;
}

bool segmenter_push_audio(const std::shared_ptr<segmenter_t> &segmenter, const uint8_t *data, size_t size,
                          GstClockTime pts) {
  segmenter_t *seg = segmenter.get();
  if (data == nullptr || !GST_CLOCK_TIME_IS_VALID(pts))
    return true;
  std::lock_guard<std::mutex> guard(seg->lock);
  write_audio_frame(seg, data, size, pts);
  return !seg->failed;
}

bool segmenter_break(const std::shared_ptr<segmenter_t> &segmenter) {
  segmenter_t *seg = segmenter.get();
  std::lock_guard<std::mutex> guard(seg->lock);
  if (seg->failed)
    return false;
  // Frames after the break are measured against none before it.
  seg->last_pts = GST_CLOCK_TIME_NONE;
  seg->last_dts = GST_CLOCK_TIME_NONE;
  seg->frame_interval = 0;
  seg->key_pts = GST_CLOCK_TIME_NONE;
  seg->audio_pts = GST_CLOCK_TIME_NONE;
  seg->dts = dts_clock_t{};
  if (seg->file != nullptr)
    end_run(seg);
  return !seg->failed;
}

bool segmenter_failure(const std::shared_ptr<segmenter_t> &segmenter, int *code, std::string *path) {
  std::lock_guard<std::mutex> guard(segmenter->lock);
  if (!segmenter->failed)
    return false;
  *code = segmenter->failure_code;
  *path = segmenter->failure_path;
  return true;
}
