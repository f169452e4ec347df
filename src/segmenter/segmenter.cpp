#include "segmenter/segmenter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "playlist/playlist.h"
#include "tsmux/dts.h"
#include "tsmux/tsmux.h"

namespace {

// A segment may end this much before target: the jitterbuffer's clock-skew
// correction nudges timestamps, and two 1 s key-frame intervals often
// measure a little under 2 s.
constexpr GstClockTime CUT_SLACK = 250 * GST_MSECOND;

// Segment files are written in blocks of this size.
constexpr size_t WRITE_BUFFER = size_t{64} * 1024;

} // namespace

struct segmenter_t {
  std::string dir; // for messages
  // The camera directory the files go into: a duplicate of the camera's
  // descriptor, owned by the segmenter (closed with it).
  int dirfd = -1;
  GstClockTime target = 0;
  segment_closed_fn on_closed = nullptr;
  gpointer user = nullptr;

  // Everything below is shared by the video and the audio streaming thread.
  std::mutex lock;
  ts_muxer_t mux;
  dts_clock_t dts;              // decoding times of the video frames written
  std::vector<uint8_t> scratch; // transport packets of one access unit
  FILE *file = nullptr;
  std::string name;         // of the open file, in dirfd
  std::string path;         // the same, for messages
  uint64_t number = 0;      // of the open file
  uint64_t next_number = 0; // for the next file
  GstClockTime start_pts = GST_CLOCK_TIME_NONE;
  GstClockTime video_end = GST_CLOCK_TIME_NONE; // end of the latest frame written
  gint64 start_wall = -1;
  gint64 anchor_wall = 0;                        // real time (µs) of the session's first key frame
  GstClockTime anchor_pts = GST_CLOCK_TIME_NONE; // and its timestamp
  bool first = true;
  uint64_t bytes = 0;
  bool failed = false;

  ~segmenter_t() {
    if (file != nullptr)
      fclose(file);
    if (dirfd >= 0)
      close(dirfd);
  }
};

namespace {

using segmenter_ref = std::shared_ptr<segmenter_t>;

segmenter_t *from(gpointer data) {
  return static_cast<segmenter_ref *>(data)->get();
}

void free_ref(gpointer data) {
  delete static_cast<segmenter_ref *>(data);
}

// Reports a file that cannot be written as an error of the element that
// owns pad; nothing more is written after it.
void fail(segmenter_t *seg, GstPad *pad, int err) {
  seg->failed = true;
  if (seg->file != nullptr) {
    fclose(seg->file);
    seg->file = nullptr;
    unlinkat(seg->dirfd, seg->name.c_str(), 0);
  }
  GstElement *element = gst_pad_get_parent_element(pad);
  if (element == nullptr)
    return;
  gint code = err == ENOSPC ? GST_RESOURCE_ERROR_NO_SPACE_LEFT : GST_RESOURCE_ERROR_OPEN_WRITE;
  GError *error =
      g_error_new(GST_RESOURCE_ERROR, code, "cannot write %s: %s", seg->path.c_str(), g_strerror(err));
  gst_element_post_message(element, gst_message_new_error(GST_OBJECT(element), error, nullptr));
  g_error_free(error);
  gst_object_unref(element);
}

// Closes the open file as a segment ending at end; false when the close
// failed (the file is then removed) and *err tells why.
bool close_segment(segmenter_t *seg, GstClockTime end, int *err) {
  FILE *file = seg->file;
  seg->file = nullptr;
  if (fclose(file) != 0) {
    *err = errno;
    unlinkat(seg->dirfd, seg->name.c_str(), 0);
    return false;
  }
  bool has_media = seg->bytes > 0 && GST_CLOCK_TIME_IS_VALID(end) && end > seg->start_pts;
  if (!has_media) {
    unlinkat(seg->dirfd, seg->name.c_str(), 0);
    return true;
  }
  segment_report_t report;
  report.number = seg->number;
  report.duration = static_cast<double>(end - seg->start_pts) / GST_SECOND;
  report.program_date = seg->start_wall;
  report.first_of_session = seg->first;
  report.bytes = seg->bytes;
  seg->first = false;
  seg->on_closed(report, seg->user);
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
      setvbuf(seg->file, nullptr, _IOFBF, WRITE_BUFFER);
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
bool flush_scratch(segmenter_t *seg, GstPad *pad) {
  errno = 0;
  size_t n = seg->scratch.size();
  bool ok = fwrite(seg->scratch.data(), 1, n, seg->file) == n;
  seg->bytes += n;
  seg->scratch.clear();
  if (!ok)
    fail(seg, pad, errno != 0 ? errno : EIO);
  return ok;
}

// A new segment begins with the key frame at pts.
bool cut(segmenter_t *seg, GstPad *pad, GstClockTime pts) {
  int err = 0;
  if (seg->file != nullptr && !close_segment(seg, pts, &err)) {
    fail(seg, pad, err);
    return false;
  }
  if (!open_segment(seg, &err)) {
    fail(seg, pad, err);
    return false;
  }
  if (!GST_CLOCK_TIME_IS_VALID(seg->anchor_pts)) {
    seg->anchor_wall = g_get_real_time();
    seg->anchor_pts = pts;
  }
  seg->start_pts = pts;
  gint64 offset = pts >= seg->anchor_pts ? static_cast<gint64>((pts - seg->anchor_pts) / GST_USECOND)
                                         : -static_cast<gint64>((seg->anchor_pts - pts) / GST_USECOND);
  seg->start_wall = seg->anchor_wall + offset;
  ts_write_tables(&seg->mux, &seg->scratch);
  return true;
}

void write_video(segmenter_t *seg, GstPad *pad, GstBuffer *buffer) {
  GstClockTime pts = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : GST_BUFFER_DTS(buffer);
  if (!GST_CLOCK_TIME_IS_VALID(pts))
    return;
  bool key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  std::lock_guard<std::mutex> guard(seg->lock);
  if (seg->failed)
    return;
  bool due = seg->file == nullptr || pts + CUT_SLACK >= seg->start_pts + seg->target;
  if (key && due && !cut(seg, pad, pts))
    return;
  if (seg->file == nullptr)
    return; // before the session's first key frame
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
    return;
  // The parser passes on only presentation times: decoding times come from
  // their order (dts.h).
  GstClockTime duration = GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0;
  gint64 dts = dts_next(&seg->dts, pts, duration, map.data, map.size);
  ts_write_video(&seg->mux, map.data, map.size, pts, dts, key, &seg->scratch);
  gst_buffer_unmap(buffer, &map);
  GstClockTime end = pts + (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0);
  if (!GST_CLOCK_TIME_IS_VALID(seg->video_end) || end > seg->video_end)
    seg->video_end = end;
  flush_scratch(seg, pad);
}

void write_audio(segmenter_t *seg, GstPad *pad, GstBuffer *buffer) {
  GstClockTime pts = GST_BUFFER_PTS(buffer);
  if (!GST_CLOCK_TIME_IS_VALID(pts))
    return;
  std::lock_guard<std::mutex> guard(seg->lock);
  if (seg->failed || seg->file == nullptr)
    return;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
    return;
  // A frame that is no valid AAC is left out (tsmux.h).
  bool written = ts_write_audio(&seg->mux, map.data, map.size, pts, &seg->scratch);
  gst_buffer_unmap(buffer, &map);
  if (written)
    flush_scratch(seg, pad);
}

// Hands every buffer (or buffer of a list) to write, and drops it.
template <void (*write)(segmenter_t *, GstPad *, GstBuffer *)>
GstPadProbeReturn on_buffers(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
  segmenter_t *seg = from(data);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    write(seg, pad, GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
    guint n = gst_buffer_list_length(list);
    for (guint i = 0; i < n; i++)
      write(seg, pad, gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_DROP;
}

void attach(const segmenter_ref &segmenter, GstElement *parser, GstPadProbeCallback callback) {
  g_autoptr(GstPad) pad = gst_element_get_static_pad(parser, "src");
  gst_pad_add_probe(pad,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    callback, new segmenter_ref(segmenter), free_ref);
}

} // namespace

std::shared_ptr<segmenter_t> segmenter_new(int dirfd, const std::string &dir, guint64 target,
                                           uint64_t first_number, segment_closed_fn on_closed,
                                           gpointer user) {
  auto seg = std::make_shared<segmenter_t>();
  seg->dir = dir;
  // Without a descriptor (none to spare), the first file fails as any
  // write would: an error message, the relay torn down.
  seg->dirfd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  seg->target = target;
  seg->next_number = first_number;
  seg->on_closed = on_closed;
  seg->user = user;
  seg->scratch.reserve(WRITE_BUFFER);
  return seg;
}

void segmenter_attach(const std::shared_ptr<segmenter_t> &segmenter, GstElement *video_parser,
                      GstElement *audio_parser) {
  segmenter->mux.audio = audio_parser != nullptr;
  attach(segmenter, video_parser, on_buffers<write_video>);
  if (audio_parser != nullptr)
    attach(segmenter, audio_parser, on_buffers<write_audio>);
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
