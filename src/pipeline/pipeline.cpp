#include "pipeline/pipeline.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "fdbudget/fdbudget.h"
#include "probe/probe.h"
#include "release/release.h"
#include "segmenter/segmenter.h"
#include "tsmux/aac.h"

namespace {

// Both AAC packings end as ADTS frames, the framing MPEG-TS carries.
const char *const AUDIO_BRANCH[] = {
    "",
    " src. ! rtpmp4gdepay ! aacparse name=aparse ! audio/mpeg,stream-format=adts ! "
    "fakesink name=asink sync=false async=false enable-last-sample=false",
    " src. ! rtpmp4adepay name=adepay ! aacparse name=aparse ! audio/mpeg,stream-format=adts ! "
    "fakesink name=asink sync=false async=false enable-last-sample=false",
};

// Counts buffers reaching the segmenter; runs on a streaming thread.
GstPadProbeReturn count_flow(GstPad * /*pad*/, GstPadProbeInfo * /*info*/, gpointer data) {
  static_cast<camera_t *>(data)->flow_count.fetch_add(1, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

// The MP4A-LATM depayloader passes its first frame on with the frame's
// PayloadLengthInfo still in front (the following frames are split right):
// taken off here, as the frame would not decode. Runs once, on a streaming
// thread.
GstPadProbeReturn strip_latm_prefix(GstPad * /*pad*/, GstPadProbeInfo *info, gpointer data) {
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr)
    return GST_PAD_PROBE_REMOVE;
  GstMapInfo map;
  size_t prefix = 0;
  gsize size = gst_buffer_get_size(buffer);
  if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    prefix = latm_length_prefix(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
  }
  if (prefix > 0) {
    GstBuffer *frame = gst_buffer_copy_region(buffer, GST_BUFFER_COPY_ALL, prefix, size - prefix);
    gst_buffer_unref(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = frame;
    g_debug("LATM length prefix taken off the first audio frame (camera %s)",
            static_cast<camera_t *>(data)->name.c_str());
  }
  return GST_PAD_PROBE_REMOVE;
}

void tear_down(camera_t *camera);

// Seconds of media without a key frame after which a relay is renewed;
// cameras with long key-frame intervals send one well within it.
constexpr gint64 KEY_FRAME_STALL_SECONDS = 60;
// How long past rtspsrc's UDP time-out a session that has brought nothing
// yet waits for its fall-back to TCP to start.
constexpr gint64 UDP_FALLBACK_SECONDS = 5;

// The cores this process may run on, in order.
const std::vector<int> &usable_cores() {
  static const std::vector<int> cores = [] {
    std::vector<int> found;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
      for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &set))
          found.push_back(cpu);
    return found;
  }();
  return cores;
}

// Runs on each streaming thread of a pipeline as it starts (the thread posts
// its stream-status message itself): the thread joins the camera's core.
// A camera's packets go from thread to thread several times each; on one
// core those hand-overs cost much less than across cores.
GstBusSyncReply pin_thread(GstBus * /*bus*/, GstMessage *message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STREAM_STATUS) {
    GstStreamStatusType type = GST_STREAM_STATUS_TYPE_CREATE;
    gst_message_parse_stream_status(message, &type, nullptr);
    if (type == GST_STREAM_STATUS_TYPE_ENTER) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(GPOINTER_TO_INT(data), &set);
      pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
  }
  return GST_BUS_PASS;
}

// Cameras take the usable cores in turn.
int next_core() {
  static size_t turn = 0;
  const std::vector<int> &cores = usable_cores();
  return cores[turn++ % cores.size()];
}

// What a streaming thread hands to the main loop once a session's first
// segment is listed.
struct first_segment_t {
  camera_t *camera; // records live until the process ends
  uint64_t session;
};

// The session's first segment is listed: the camera is connected, unless the
// relay that wrote it has been torn down (or replaced) meanwhile.
gboolean session_delivers(gpointer data) {
  auto *first = static_cast<first_segment_t *>(data);
  camera_t *camera = first->camera;
  if (camera->pipeline != nullptr && camera->relay_session.load() == first->session &&
      camera->state != "CONNECTED") {
    // Relaying at last: a later want of descriptors is said again (until
    // then it is said once, not at each attempt).
    camera->fds_short = false;
    camera_set_state(camera, "CONNECTED");
  }
  return G_SOURCE_REMOVE;
}

void free_first_segment(gpointer data) {
  delete static_cast<first_segment_t *>(data);
}

// A segment file is complete: list it and write the playlist. Runs on a
// streaming thread while the pipeline plays (the store then belongs to the
// segmenter, which calls this under its lock), on the main loop when the
// pipeline has stopped.
void segment_closed(const segment_report_t &report, gpointer data) {
  auto *camera = static_cast<camera_t *>(data);
  gint64 now = g_get_real_time();
  playlist_store_t *store = &camera->store;
  store_add(store, report.number, report.duration, report.program_date, report.first_of_session);
  for (const auto &failure : store_collect(store, now))
    g_message("camera %s: %s", camera->name.c_str(), failure.c_str());
  std::string before = store->write_error;
  std::string why;
  bool listed = store_write(store, &why, now);
  if (!listed) {
    if (why != before)
      g_message(
          "camera %s: cannot write %s/playlist.m3u8: %s; the previous playlist stays, trying again with "
          "the next segment",
          camera->name.c_str(), camera->dir.c_str(), why.c_str());
  } else if (!before.empty()) {
    g_message("camera %s: %s/playlist.m3u8 written again", camera->name.c_str(), camera->dir.c_str());
  }
  camera->segments.fetch_add(1);
  camera->bytes.fetch_add(report.bytes);
  camera->last_segment_time.store(now);
  // The session's first segment is in the playlist file (not merely
  // written: a playlist that cannot be replaced lists nothing new): the
  // state changes on the main loop (this may be a streaming thread).
  uint64_t session = camera->relay_session.load();
  if (listed && camera->listed_session != session) {
    camera->listed_session = session;
    g_idle_add_full(G_PRIORITY_DEFAULT, session_delivers, new first_segment_t{camera, session},
                    free_first_segment);
  }
}

// Counts what leaves a parser, ahead of the segmenter's probe.
void watch_flow_out_of(GstElement *parser, camera_t *camera) {
  g_autoptr(GstPad) pad = gst_element_get_static_pad(parser, "src");
  gst_pad_add_probe(pad,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    count_flow, camera, nullptr);
}

// The relay has stalled (what: "no media", "no key frame"): said, and torn
// down from the flow check, whose source then ends.
gboolean stalled(camera_t *camera, const char *what, gint64 seconds) {
  g_message("[stall] %s from %s for %" G_GINT64_FORMAT " s (camera %s)", what,
            mask_credentials(camera->url).c_str(), seconds, camera->name.c_str());
  camera->flow_timer = 0;
  tear_down(camera);
  return G_SOURCE_REMOVE;
}

// Periodic check on the main loop that media still reaches the segmenter
// (a camera that keeps its session but stops sending raises nothing on the
// bus), and that the camera's path still names the directory it writes.
gboolean check_flow(gpointer data) {
  auto *camera = static_cast<camera_t *>(data);
  if (!camera_directory_in_place(camera)) {
    // What is at the path now is never written: the relay stops, and the
    // camera starts again once a directory is there.
    camera->flow_timer = 0; // this source ends by returning G_SOURCE_REMOVE
    tear_down(camera);
    return G_SOURCE_REMOVE;
  }
  uint64_t segments = camera->segments.load();
  if (segments != camera->segments_seen) {
    camera->segments_seen = segments;
    camera_directory_usable(camera);
    camera_relaying(camera);
  }
  uint64_t count = camera->flow_count.load(std::memory_order_relaxed);
  gint64 now = g_get_monotonic_time();
  if (count != camera->flow_seen) {
    camera->flow_seen = count;
    camera->flow_since = now;
    // Media that never brings a key frame makes no segment: the session is
    // renewed, and a new session makes the camera send one.
    if (now - segmenter_key_frame_time(camera->segmenter) < KEY_FRAME_STALL_SECONDS * G_USEC_PER_SEC)
      return G_SOURCE_CONTINUE;
    return stalled(camera, "no key frame", KEY_FRAME_STALL_SECONDS);
  }
  // A session over UDP that has brought nothing yet waits for rtspsrc, which
  // tries TCP once its own time-out has passed (the fall-back then starts
  // the wait again: see bus_handler).
  gint64 limit = stall_limit_seconds();
  if (count == 0 && force_tcp == 0)
    limit = std::max(limit, udp_timeout / G_USEC_PER_SEC + UDP_FALLBACK_SECONDS);
  if (now - camera->flow_since < limit * G_USEC_PER_SEC)
    return G_SOURCE_CONTINUE;
  return stalled(camera, "no media", limit);
}

// What the release of a pipeline hands back to the main loop.
struct stopped_t {
  camera_t *camera;
  std::shared_ptr<segmenter_t> segmenter;
};

// The pipeline has reached NULL and is released: its streaming has stopped,
// so the store is the main loop's again; the segment in progress is listed.
void pipeline_released(gpointer data) {
  std::unique_ptr<stopped_t> stopped(static_cast<stopped_t *>(data));
  camera_t *camera = stopped->camera;
  camera->store.next_file = segmenter_finish(stopped->segmenter);
  camera->stopping = false;
  if (camera->retired)
    camera_release_directory(camera);
  camera_give_fds(camera, FDS_PER_RELAY);
#ifdef __GLIBC__
  // A relay's streaming threads allocate from malloc's per-thread arenas,
  // and what they free stays there: with cameras failing and coming back the
  // resident size crept up by about 100 KB per relay torn down, all of it
  // free memory. Hand it back to the system.
  malloc_trim(0);
#endif
}

// Ends the running pipeline: it is stopped and released off the main loop
// (stopping rtspsrc waits for its connection), then pipeline_released runs.
void end_pipeline(camera_t *camera) {
  g_clear_handle_id(&camera->flow_timer, g_source_remove);
  g_clear_handle_id(&camera->bus_watch, g_source_remove);
  GstElement *pipeline = camera->pipeline;
  camera->pipeline = nullptr;
  camera->stopping = true;
  auto *stopped = new stopped_t{camera, std::move(camera->segmenter)};
  release_element(pipeline, false, pipeline_released, stopped);
}

// Ends the running pipeline and has the camera started again in 5 s.
void tear_down(camera_t *camera) {
  if (camera->pipeline == nullptr)
    return;
  camera_schedule(camera, 5, camera_reconnect);
  end_pipeline(camera);
  camera->reconnects++;
  camera_set_state(camera, "DICONNECTED");
}

void log_error_message(camera_t *camera, GstMessage *message) {
  g_autoptr(GError) err = nullptr;
  g_autofree gchar *debug = nullptr;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
    gst_message_parse_error(message, &err, &debug);
  else
    gst_message_parse_warning(message, &err, &debug);
  g_debug("%s (camera %s)", mask_credentials(debug != nullptr ? debug : "").c_str(), camera->name.c_str());
  std::string text = mask_credentials(err->message);
  // A directory that cannot be written fails every attempt the same way:
  // said once, until segments are written again.
  bool writing = g_str_has_prefix(err->message, "cannot write ");
  if (writing && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    std::string reason = text.substr(text.rfind(": ") + 2);
    if (!camera_directory_fault(camera, "cannot write into " + camera->dir + ": " + reason))
      return;
  }
  g_message("[%s] %s (camera %s)", g_quark_to_string(err->domain), text.c_str(), camera->name.c_str());
}

} // namespace

gint64 stall_limit_seconds() {
  return std::max<gint64>(20, 3 * static_cast<gint64>(target_duration));
}

std::string hls_launch_description(const camera_t *camera) {
  // rtspsrc pushes from its own jitterbuffer threads, so no queue is needed
  // after it, and linking it straight to the depayloader lets only the H.264
  // stream into the video branch whatever order the camera's streams come in.
  // Cameras do not offer retransmission: do-retransmission=false spares the
  // jitterbuffers a timer for every packet they expect. The parser puts the
  // stream's parameter sets before every key frame, so every segment can be
  // decoded on its own. buffer-mode=none: timestamps follow the camera's RTP
  // timestamps rather than when packets happen to arrive, so frames keep
  // the camera's spacing and audio stays in step with video through network
  // hiccups. The sender reports that keep audio and video in step move a
  // stream's timestamps by tens of milliseconds on a busy sender;
  // max-ts-offset-adjustment spreads such a move over frames (at most 1 ms
  // each), so that it never swaps a frame with the ones shown around it.
  // What leaves the parsers is written into segment
  // files by pad probes (see segmenter.h); the sinks only end the chains.
  g_autofree gchar *text = g_strdup_printf(
      "rtspsrc name=src timeout=%" G_GINT64_FORMAT " tcp-timeout=%" G_GINT64_FORMAT
      " buffer-mode=none max-ts-offset-adjustment=1000000"
      " latency=%d do-retransmission=false %s ! rtph264depay ! h264parse name=vparse config-interval=-1 ! "
      "video/x-h264,stream-format=byte-stream,alignment=au ! "
      "fakesink name=vsink sync=false async=false enable-last-sample=false",
      udp_timeout, tcp_timeout, latency, force_tcp != 0 ? "protocols=tcp" : "");
  std::string description = text;
  int32_t audio = camera->audio_type;
  if (audio > AUDIO_NONE && audio <= AUDIO_MPEG_LATM)
    description += AUDIO_BRANCH[audio];
  return description;
}

gboolean create_hls_pipeline(gpointer data) {
  auto *camera = static_cast<camera_t *>(data);
  camera->retry_timer = 0;
  if (camera->pipeline != nullptr)
    return FALSE;
  if (!camera_take_fds(camera, FDS_PER_RELAY, "not relayed")) {
    camera_schedule(camera, 5, camera_reconnect);
    camera_set_state(camera, "DICONNECTED");
    return FALSE;
  }

  std::string description = hls_launch_description(camera);
  // The text holds no configuration value, so it is safe to log; the
  // benchmark prints it beside its figures.
  g_debug("pipeline: %s (camera %s)", description.c_str(), camera->name.c_str());
  g_autoptr(GError) err = nullptr;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &err);
  if (pipeline == nullptr) {
    fprintf(stdout, "parse launch failed: %s\n", description.c_str());
    fprintf(stdout, "error message: %s\n", err != nullptr ? err->message : "");
    fflush(stdout);
    camera_give_fds(camera, FDS_PER_RELAY);
    camera_set_state(camera, "ERROR:PIPELINE");
    return FALSE;
  }
  gst_object_ref_sink(pipeline);
  // Named after the camera, for GStreamer's own messages and logs.
  gst_object_set_name(GST_OBJECT(pipeline), ("camera " + camera->name).c_str());
  camera->pipeline = pipeline;
  camera->relay_session.fetch_add(1);
  if (err != nullptr)
    g_debug("create_hls_pipeline: %s (camera %s)", err->message, camera->name.c_str());

  g_autoptr(GstElement) src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  g_autoptr(GstElement) parser = gst_bin_get_by_name(GST_BIN(pipeline), "vparse");
  g_autoptr(GstElement) audio_parser = gst_bin_get_by_name(GST_BIN(pipeline), "aparse");
  g_object_set(src, "location", camera->url.c_str(), nullptr);
  if (camera->auth != 0)
    g_object_set(src, "user-id", camera->user.c_str(), "user-pw", camera->pass.c_str(), nullptr);
  limit_redirects(src);
  limit_logins(src);

  camera->flow_count.store(0);
  camera->flow_seen = 0;
  camera->flow_since = g_get_monotonic_time();
  // Video alone counts: segments are cut at its key frames, so a camera
  // whose video stops while its audio goes on writes no segment either.
  watch_flow_out_of(parser, camera);
  camera->segmenter =
      segmenter_new(camera->dir_fd, camera->dir, static_cast<guint64>(target_duration) * GST_SECOND,
                    camera->store.next_file, segment_closed, camera);
  segmenter_attach(camera->segmenter, parser, audio_parser);
  g_autoptr(GstElement) latm = gst_bin_get_by_name(GST_BIN(pipeline), "adepay");
  if (latm != nullptr) {
    g_autoptr(GstPad) pad = gst_element_get_static_pad(latm, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, strip_latm_prefix, camera, nullptr);
  }

  g_autoptr(GstBus) bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  if (pin_threads != 0 && usable_cores().size() > 1)
    gst_bus_set_sync_handler(bus, pin_thread, GINT_TO_POINTER(next_core()), nullptr);
  camera->bus_watch = gst_bus_add_watch(bus, bus_handler, camera);
  camera->flow_timer = g_timeout_add_seconds(2, check_flow, camera);

  // The state stays CONNECTING until the first segment is listed: a camera
  // may keep its session and send nothing.
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  g_debug("session start: %s (camera %s)", mask_credentials(camera->url).c_str(), camera->name.c_str());
  return FALSE;
}

gboolean bus_handler(GstBus * /*bus*/, GstMessage *message, gpointer data) {
  auto *camera = static_cast<camera_t *>(data);
  switch (GST_MESSAGE_TYPE(message)) {
  case GST_MESSAGE_ERROR: {
    // rtspsrc tells a refused login at SETUP or PLAY only as "Could not
    // write to resource"; its status code says what it was.
    probe_failure_t failure = probe_failure(message);
    if (failure.retry == probe_retry_t::next_period) {
      g_debug("relay: %s (camera %s)", failure.reason.c_str(), camera->name.c_str());
      tear_down(camera);
      camera_login_refused(camera, failure.reason);
      break;
    }
    log_error_message(camera, message);
    tear_down(camera);
    break;
  }
  case GST_MESSAGE_WARNING: {
    log_error_message(camera, message);
    // rtspsrc gives up on UDP after its own time-out, as long as the
    // watchdog's, and warns as it connects again over TCP: the media's wait
    // starts again there, or the watchdog would end the new session at once.
    g_autoptr(GError) err = nullptr;
    gst_message_parse_warning(message, &err, nullptr);
    if (camera->pipeline != nullptr && GST_MESSAGE_SRC(message) != nullptr &&
        g_strcmp0(GST_OBJECT_NAME(GST_MESSAGE_SRC(message)), "src") == 0 &&
        g_error_matches(err, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ))
      camera->flow_since = g_get_monotonic_time();
    break;
  }
  case GST_MESSAGE_EOS:
    // The camera ended the session (RTCP BYE, or the end of its stream): a
    // relay failure like any other.
    g_debug("%s: EOF (camera %s)", "bus_handler", camera->name.c_str());
    if (camera->pipeline != nullptr)
      g_message("[eos] end of stream from %s (camera %s)", mask_credentials(camera->url).c_str(),
                camera->name.c_str());
    tear_down(camera);
    break;
  default:
    break;
  }
  return TRUE;
}

void pipeline_stop(camera_t *camera) {
  if (camera->pipeline != nullptr)
    end_pipeline(camera);
}
