#include "segmenter/segmenter.h"

#include <glib/gstdio.h>
#include <gst/video/video-event.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "playlist/playlist.h"

namespace {

// A segment may end this much before target: the jitterbuffer's clock-skew
// correction nudges timestamps, and two 1 s key-frame intervals often
// measure a little under 2 s.
constexpr GstClockTime CUT_SLACK = 250 * GST_MSECOND;

// Segment files are written in blocks of this size: the multiplexer emits
// 188-byte packets.
constexpr size_t WRITE_BUFFER = size_t{64} * 1024;

} // namespace

struct segmenter_t {
  std::string dir;
  GstClockTime target = 0;
  segment_closed_fn on_closed = nullptr;
  gpointer user = nullptr;

  // Video side (the video streaming thread).
  bool cut_sent = false;
  GstClockTime cut_pts = GST_CLOCK_TIME_NONE;
  guint cuts = 0;
  // Written by the video side, read by the output side.
  std::atomic<gint64> anchor_wall{0};                       // real time (µs) of the first key frame
  std::atomic<GstClockTime> anchor_pts{0};                  // its timestamp
  std::atomic<GstClockTime> video_end{GST_CLOCK_TIME_NONE}; // end of the latest frame

  // Output side (the multiplexer's streaming thread; the caller's thread in
  // segmenter_finish, once streaming has stopped).
  FILE *file = nullptr;
  std::string path;
  uint64_t number = 0;                  // of the open file
  std::atomic<uint64_t> next_number{0}; // for the next file
  GstClockTime start_pts = GST_CLOCK_TIME_NONE;
  gint64 start_wall = -1;
  bool first = true;
  uint64_t bytes = 0;
  bool failed = false;

  ~segmenter_t() {
    if (file != nullptr)
      fclose(file);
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
    g_unlink(seg->path.c_str());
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
// failed (the file is then removed) and errno_out tells why.
bool close_segment(segmenter_t *seg, GstClockTime end, int *errno_out) {
  FILE *file = seg->file;
  seg->file = nullptr;
  bool ok = fclose(file) == 0;
  if (!ok) {
    *errno_out = errno;
    g_unlink(seg->path.c_str());
    return false;
  }
  bool has_media = seg->bytes > 0 && GST_CLOCK_TIME_IS_VALID(end) && end > seg->start_pts;
  if (!has_media) {
    g_unlink(seg->path.c_str());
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
bool open_segment(segmenter_t *seg, int *errno_out) {
  for (int attempt = 0; attempt < 1000; attempt++) {
    seg->number = seg->next_number++;
    seg->path = seg->dir + "/" + segment_name(seg->number);
    // "x": fail rather than replace; "e": close on exec.
    seg->file = fopen(seg->path.c_str(), "wbxe");
    if (seg->file != nullptr) {
      setvbuf(seg->file, nullptr, _IOFBF, WRITE_BUFFER);
      seg->bytes = 0;
      return true;
    }
    if (errno != EEXIST)
      break;
  }
  *errno_out = errno;
  return false;
}

// A new segment begins with the key frame at pts.
void cut(segmenter_t *seg, GstPad *pad, GstClockTime pts) {
  int err = 0;
  if (seg->file != nullptr && !close_segment(seg, pts, &err)) {
    fail(seg, pad, err);
    return;
  }
  if (!open_segment(seg, &err)) {
    fail(seg, pad, err);
    return;
  }
  seg->start_pts = pts;
  GstClockTime anchor = seg->anchor_pts.load();
  gint64 offset = pts >= anchor ? static_cast<gint64>((pts - anchor) / GST_USECOND)
                                : -static_cast<gint64>((anchor - pts) / GST_USECOND);
  seg->start_wall = seg->anchor_wall.load() + offset;
}

// Appends a buffer to the open file; 0, or the errno of the failure.
int write_buffer(segmenter_t *seg, GstBuffer *buffer) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
    return 0;
  errno = 0;
  bool ok = fwrite(map.data, 1, map.size, seg->file) == map.size;
  int err = ok ? 0 : (errno != 0 ? errno : EIO);
  seg->bytes += map.size;
  gst_buffer_unmap(buffer, &map);
  return err;
}

GstPadProbeReturn on_video(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
  segmenter_t *seg = from(data);
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstClockTime ts = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : GST_BUFFER_DTS(buffer);
  if (!GST_CLOCK_TIME_IS_VALID(ts))
    return GST_PAD_PROBE_OK;
  GstClockTime end = ts + (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0);
  GstClockTime last = seg->video_end.load();
  if (!GST_CLOCK_TIME_IS_VALID(last) || end > last)
    seg->video_end.store(end);
  if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT))
    return GST_PAD_PROBE_OK;
  if (seg->cut_sent && ts + CUT_SLACK < seg->cut_pts + seg->target)
    return GST_PAD_PROBE_OK;
  if (!seg->cut_sent) {
    seg->anchor_wall.store(g_get_real_time());
    seg->anchor_pts.store(ts);
  }
  seg->cut_sent = true;
  seg->cut_pts = ts;
  gst_pad_push_event(pad, gst_video_event_new_downstream_force_key_unit(ts, ts, ts, TRUE, ++seg->cuts));
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_output(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
  segmenter_t *seg = from(data);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) != 0) {
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!seg->failed && gst_video_event_is_force_key_unit(event)) {
      GstClockTime ts = GST_CLOCK_TIME_NONE;
      gst_video_event_parse_downstream_force_key_unit(event, &ts, nullptr, nullptr, nullptr, nullptr);
      if (GST_CLOCK_TIME_IS_VALID(ts))
        cut(seg, pad, ts);
    }
    return GST_PAD_PROBE_OK;
  }
  if (seg->file == nullptr)
    return GST_PAD_PROBE_DROP; // before the first key frame, or after a failure
  int err = 0;
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    err = write_buffer(seg, GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
    guint n = gst_buffer_list_length(list);
    for (guint i = 0; i < n && err == 0; i++)
      err = write_buffer(seg, gst_buffer_list_get(list, i));
  }
  if (err != 0)
    fail(seg, pad, err);
  return GST_PAD_PROBE_DROP;
}

} // namespace

std::shared_ptr<segmenter_t> segmenter_new(const std::string &dir, guint64 target, uint64_t first_number,
                                           segment_closed_fn on_closed, gpointer user) {
  auto seg = std::make_shared<segmenter_t>();
  seg->dir = dir;
  seg->target = target;
  seg->next_number = first_number;
  seg->on_closed = on_closed;
  seg->user = user;
  return seg;
}

void segmenter_attach(const std::shared_ptr<segmenter_t> &segmenter, GstElement *video_parser,
                      GstElement *mux) {
  g_autoptr(GstPad) video = gst_element_get_static_pad(video_parser, "src");
  g_autoptr(GstPad) output = gst_element_get_static_pad(mux, "src");
  gst_pad_add_probe(video, GST_PAD_PROBE_TYPE_BUFFER, on_video, new segmenter_ref(segmenter), free_ref);
  gst_pad_add_probe(output,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                 GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    on_output, new segmenter_ref(segmenter), free_ref);
}

uint64_t segmenter_finish(const std::shared_ptr<segmenter_t> &segmenter) {
  segmenter_t *seg = segmenter.get();
  if (seg->file != nullptr) {
    int err = 0;
    if (!close_segment(seg, seg->video_end.load(), &err))
      g_message("cannot write %s: %s", seg->path.c_str(), g_strerror(err));
  }
  return seg->next_number;
}
