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

#include "release/release.h"
#include "rtsp/rtsp.h"
#include "rtsp/sdp.h"
#include "segmenter/segmenter.h"
#include "tsmux/aac.h"

struct relay_t;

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
GstPadProbeReturn count_flow(GstPad * /*pad*/, GstPadProbeInfo * /*info*/, gpointer data);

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
            static_cast<const char *>(data));
  }
  return GST_PAD_PROBE_REMOVE;
}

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

// Cameras take the usable cores in turn (turn: main loop, as relays start).
int next_core() {
  static size_t turn = 0;
  const std::vector<int> &cores = usable_cores();
  return cores[turn++ % cores.size()];
}

} // namespace

// One session of a camera's relay. Built, checked and stopped on the main
// loop; its streaming threads reach it through the segmenter and the pad
// probes, for as long as the pipeline exists (the release of the pipeline
// holds a reference until then). Sources and queued reports hold a weak
// reference.
struct relay_t {
  relay_request_t request; // constant once started
  relay_events_t events{};
  gpointer user = nullptr;
  std::weak_ptr<relay_t> self;

  // Main loop: the running pipeline (owned) or none once stopped, its bus
  // watch, and the media check.
  GstElement *pipeline = nullptr;
  guint bus_watch = 0;
  guint flow_timer = 0;
  bool stopped = false;
  uint64_t flow_seen = 0;     // flow_count at the last check
  gint64 flow_since = 0;      // monotonic time of the last progress
  uint64_t segments_seen = 0; // the counters' segments at the last check

  // Written by the streaming threads: video buffers that reached the
  // segmenter.
  std::atomic<uint64_t> flow_count{0};
  // Whether a written playlist lists a segment of this session; touched
  // where the store is (under the segmenter's lock, or on the main loop once
  // the streaming has stopped).
  bool listed = false;
  std::shared_ptr<segmenter_t> segmenter;
};

namespace {

using relay_ref = std::weak_ptr<relay_t>;

void free_ref(gpointer data) {
  delete static_cast<relay_ref *>(data);
}

GstPadProbeReturn count_flow(GstPad * /*pad*/, GstPadProbeInfo * /*info*/, gpointer data) {
  static_cast<relay_t *>(data)->flow_count.fetch_add(1, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

// The session's first segment is listed: its owner hears of it on the main
// loop, unless the relay has been stopped meanwhile.
gboolean session_delivers(gpointer data) {
  std::shared_ptr<relay_t> relay = static_cast<relay_ref *>(data)->lock();
  if (relay != nullptr && !relay->stopped)
    relay->events.delivering(relay->user);
  return G_SOURCE_REMOVE;
}

// A segment file is complete: list it and write the playlist. Runs on a
// streaming thread while the pipeline plays (the segmenter calls this under
// its lock), on the main loop when the pipeline has stopped.
void segment_closed(const segment_report_t &report, gpointer data) {
  auto *relay = static_cast<relay_t *>(data);
  const relay_request_t &request = relay->request;
  const char *name = request.camera.name.c_str();
  gint64 now = g_get_real_time();
  playlist_store_t *store = request.store;
  store_add(store, report.number, report.duration, report.program_date, report.first_of_session);
  if (request.inbox != nullptr)
    inbox_push(request.inbox, {report.number, report.program_date, store->playlist.entries.back().duration,
                               report.bytes, report.first_of_session});
  for (const auto &failure : store_collect(store, now))
    g_message("camera %s: %s", name, failure.c_str());
  std::string before = store->write_error;
  std::string why;
  bool listed = store_write(store, &why, now);
  if (!listed) {
    if (why != before)
      g_message(
          "camera %s: cannot write %s/playlist.m3u8: %s; the previous playlist stays, trying again with "
          "the next segment",
          name, request.dir.c_str(), why.c_str());
  } else if (!before.empty()) {
    g_message("camera %s: %s/playlist.m3u8 written again", name, request.dir.c_str());
  }
  request.counters->segments.fetch_add(1);
  request.counters->bytes.fetch_add(report.bytes);
  request.counters->last_segment_time.store(now);
  // The session's first segment is in the playlist file (not merely
  // written: a playlist that cannot be replaced lists nothing new): the
  // owner hears of it on the main loop (this may be a streaming thread).
  if (listed && !relay->listed) {
    relay->listed = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, session_delivers, new relay_ref(relay->self), free_ref);
  }
}

// Counts what leaves a parser, ahead of the segmenter's probe.
void watch_flow_out_of(GstElement *parser, relay_t *relay) {
  g_autoptr(GstPad) pad = gst_element_get_static_pad(parser, "src");
  gst_pad_add_probe(pad,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    count_flow, relay, nullptr);
}

// The relay cannot go on: its owner hears why (and stops it), once.
void fail(const std::shared_ptr<relay_t> &relay, const relay_failure_t &failure) {
  if (relay->stopped)
    return;
  relay->events.failed(relay->user, failure);
}

void fail(const std::shared_ptr<relay_t> &relay, relay_end_t what, const std::string &reason = {}) {
  relay_failure_t failure;
  failure.what = what;
  failure.reason = reason;
  fail(relay, failure);
}

// The relay has stalled (what: "no media", "no key frame"): said, and
// reported from the flow check, whose source then ends.
gboolean stalled(const std::shared_ptr<relay_t> &relay, const char *what, gint64 seconds) {
  g_message("[stall] %s from %s for %" G_GINT64_FORMAT " s (camera %s)", what,
            mask_credentials(relay->request.camera.url).c_str(), seconds, relay->request.camera.name.c_str());
  relay->flow_timer = 0;
  fail(relay, relay_end_t::stalled);
  return G_SOURCE_REMOVE;
}

// Periodic check on the main loop that media still reaches the segmenter
// (a camera that keeps its session but stops sending raises nothing on the
// bus), and that the camera's path still names the directory it writes.
gboolean check_flow(gpointer data) {
  std::shared_ptr<relay_t> relay = static_cast<relay_ref *>(data)->lock();
  if (relay == nullptr || relay->stopped)
    return G_SOURCE_REMOVE;
  if (!relay->events.in_place(relay->user)) {
    // What is at the path now is never written: the relay stops, and the
    // camera starts again once a directory is there.
    relay->flow_timer = 0; // this source ends by returning G_SOURCE_REMOVE
    fail(relay, relay_end_t::moved);
    return G_SOURCE_REMOVE;
  }
  uint64_t segments = relay->request.counters->segments.load();
  if (segments != relay->segments_seen) {
    relay->segments_seen = segments;
    relay->events.progress(relay->user);
  }
  uint64_t count = relay->flow_count.load(std::memory_order_relaxed);
  gint64 now = g_get_monotonic_time();
  if (count != relay->flow_seen) {
    relay->flow_seen = count;
    relay->flow_since = now;
    // Media that never brings a key frame makes no segment: the session is
    // renewed, and a new session makes the camera send one.
    if (now - segmenter_key_frame_time(relay->segmenter) < KEY_FRAME_STALL_SECONDS * G_USEC_PER_SEC)
      return G_SOURCE_CONTINUE;
    return stalled(relay, "no key frame", KEY_FRAME_STALL_SECONDS);
  }
  // A session over UDP that has brought nothing yet waits for rtspsrc, which
  // tries TCP once its own time-out has passed (the fall-back then starts
  // the wait again: see bus_handler).
  const settings_t &settings = *relay->request.settings;
  gint64 limit = stall_limit_seconds(settings.target_duration);
  if (count == 0 && settings.force_tcp == 0)
    limit = std::max(limit, settings.udp_timeout / G_USEC_PER_SEC + UDP_FALLBACK_SECONDS);
  if (now - relay->flow_since < limit * G_USEC_PER_SEC)
    return G_SOURCE_CONTINUE;
  return stalled(relay, "no media", limit);
}

// The pipeline has reached NULL and is released: its streaming has stopped,
// so the store is the owner's again; the segment in progress is listed.
void pipeline_released(gpointer data) {
  std::unique_ptr<std::shared_ptr<relay_t>> held(static_cast<std::shared_ptr<relay_t> *>(data));
  relay_t *relay = held->get();
  uint64_t next_file = segmenter_finish(relay->segmenter);
  relay->segmenter.reset();
  relay->events.released(relay->user, next_file);
#ifdef __GLIBC__
  // A relay's streaming threads allocate from malloc's per-thread arenas,
  // and what they free stays there: with cameras failing and coming back the
  // resident size crept up by about 100 KB per relay torn down, all of it
  // free memory. Hand it back to the system.
  malloc_trim(0);
#endif
}

// Says an element's error or warning, except a segment file that could not
// be written: its owner says that one (a directory that cannot be written
// fails every attempt the same way). Returns whether it was such a file,
// with what failed.
bool log_error_message(const relay_t *relay, GstMessage *message, relay_failure_t *write) {
  const char *name = relay->request.camera.name.c_str();
  g_autoptr(GError) err = nullptr;
  g_autofree gchar *debug = nullptr;
  bool error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
  if (error)
    gst_message_parse_error(message, &err, &debug);
  else
    gst_message_parse_warning(message, &err, &debug);
  g_debug("%s (camera %s)", mask_credentials(debug != nullptr ? debug : "").c_str(), name);
  if (error && segment_write_failure(message, &write->code, &write->path)) {
    write->what = relay_end_t::write;
    return true;
  }
  g_message("[%s] %s (camera %s)", g_quark_to_string(err->domain), mask_credentials(err->message).c_str(),
            name);
  return false;
}

gboolean bus_handler(GstBus * /*bus*/, GstMessage *message, gpointer data) {
  std::shared_ptr<relay_t> relay = static_cast<relay_ref *>(data)->lock();
  if (relay == nullptr || relay->stopped)
    return TRUE;
  const camera_conf_t &camera = relay->request.camera;
  switch (GST_MESSAGE_TYPE(message)) {
  case GST_MESSAGE_ERROR: {
    // rtspsrc tells a refused login at SETUP or PLAY only as "Could not
    // write to resource"; its status code says what it was.
    probe_failure_t failure = probe_failure(message);
    if (failure.retry == probe_retry_t::next_period) {
      g_debug("relay: %s (camera %s)", failure.reason.c_str(), camera.name.c_str());
      fail(relay, relay_end_t::login_refused, failure.reason);
      break;
    }
    relay_failure_t write;
    fail(relay, log_error_message(relay.get(), message, &write) ? write : relay_failure_t{});
    break;
  }
  case GST_MESSAGE_WARNING: {
    relay_failure_t unused;
    log_error_message(relay.get(), message, &unused);
    // rtspsrc gives up on UDP after its own time-out, as long as the
    // watchdog's, and warns as it connects again over TCP: the media's wait
    // starts again there, or the watchdog would end the new session at once.
    g_autoptr(GError) err = nullptr;
    gst_message_parse_warning(message, &err, nullptr);
    if (GST_MESSAGE_SRC(message) != nullptr &&
        g_strcmp0(GST_OBJECT_NAME(GST_MESSAGE_SRC(message)), "src") == 0 &&
        g_error_matches(err, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ))
      relay->flow_since = g_get_monotonic_time();
    break;
  }
  case GST_MESSAGE_EOS:
    // The camera ended the session (RTCP BYE, or the end of its stream): a
    // relay failure like any other.
    g_debug("%s: EOF (camera %s)", "bus_handler", camera.name.c_str());
    g_message("[eos] end of stream from %s (camera %s)", mask_credentials(camera.url).c_str(),
              camera.name.c_str());
    fail(relay, relay_end_t::end_of_stream);
    break;
  default:
    break;
  }
  return TRUE;
}

} // namespace

gint64 stall_limit_seconds(int32_t target_duration) {
  return std::max<gint64>(20, 3 * static_cast<gint64>(target_duration));
}

std::string hls_launch_description(const settings_t &settings, int32_t audio_type) {
  // rtspsrc pushes from its own jitterbuffer threads, so no queue is needed
  // after it, and linking it straight to the depayloader lets only the H.264
  // stream into the video branch whatever order the camera's streams come in.
  // Cameras do not offer retransmission: do-retransmission=false spares the
  // jitterbuffers a timer for every packet they expect. The parser puts the
  // stream's parameter sets before every key frame, so every segment can be
  // decoded on its own. buffer-mode=none: timestamps follow the camera's RTP
  // timestamps rather than when packets happen to arrive, so frames keep
  // the camera's spacing and audio stays in step with video through network
  // hiccups. What leaves the parsers is written into segment
  // files by pad probes (see segmenter.h); the sinks only end the chains.
  g_autofree gchar *text = g_strdup_printf(
      "rtspsrc name=src timeout=%" G_GINT64_FORMAT " tcp-timeout=%" G_GINT64_FORMAT " buffer-mode=none"
      " latency=%d do-retransmission=false %s ! rtph264depay ! h264parse name=vparse config-interval=-1 ! "
      "video/x-h264,stream-format=byte-stream,alignment=au ! "
      "fakesink name=vsink sync=false async=false enable-last-sample=false",
      settings.udp_timeout, settings.tcp_timeout, settings.latency,
      settings.force_tcp != 0 ? "protocols=tcp" : "");
  std::string description = text;
  if (audio_type > AUDIO_NONE && audio_type <= AUDIO_MPEG_LATM)
    description += AUDIO_BRANCH[audio_type];
  return description;
}

std::shared_ptr<relay_t> relay_start(const relay_request_t &request, const relay_events_t &events,
                                     gpointer user) {
  const settings_t &settings = *request.settings;
  const char *name = request.camera.name.c_str();
  std::string description = hls_launch_description(settings, request.audio_type);
  // The text holds no configuration value, so it is safe to log; the
  // benchmark prints it beside its figures.
  g_debug("pipeline: %s (camera %s)", description.c_str(), name);
  g_autoptr(GError) err = nullptr;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &err);
  if (pipeline == nullptr) {
    fprintf(stdout, "parse launch failed: %s\n", description.c_str());
    fprintf(stdout, "error message: %s\n", err != nullptr ? err->message : "");
    fflush(stdout);
    return nullptr;
  }
  auto relay = std::make_shared<relay_t>();
  relay->request = request;
  relay->events = events;
  relay->user = user;
  relay->self = relay;
  name = relay->request.camera.name.c_str();
  gst_object_ref_sink(pipeline);
  // Named after the camera, for GStreamer's own messages and logs.
  gst_object_set_name(GST_OBJECT(pipeline), ("camera " + request.camera.name).c_str());
  relay->pipeline = pipeline;
  if (err != nullptr)
    g_debug("create_hls_pipeline: %s (camera %s)", err->message, name);

  g_autoptr(GstElement) src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  g_autoptr(GstElement) parser = gst_bin_get_by_name(GST_BIN(pipeline), "vparse");
  g_autoptr(GstElement) audio_parser = gst_bin_get_by_name(GST_BIN(pipeline), "aparse");
  const camera_conf_t &camera = request.camera;
  g_object_set(src, "location", camera.url.c_str(), nullptr);
  if (camera.auth != 0)
    g_object_set(src, "user-id", camera.user.c_str(), "user-pw", camera.pass.c_str(), nullptr);
  limit_redirects(src);
  limit_logins(src);

  relay->flow_since = g_get_monotonic_time();
  relay->segments_seen = request.counters->segments.load();
  // Video alone counts: segments are cut at its key frames, so a camera
  // whose video stops while its audio goes on writes no segment either.
  watch_flow_out_of(parser, relay.get());
  relay->segmenter =
      segmenter_new(request.dir_fd, request.dir, static_cast<guint64>(settings.target_duration) * GST_SECOND,
                    request.store->next_file, segment_closed, relay.get());
  segmenter_attach(relay->segmenter, parser, audio_parser);
  g_autoptr(GstElement) latm = gst_bin_get_by_name(GST_BIN(pipeline), "adepay");
  if (latm != nullptr) {
    g_autoptr(GstPad) pad = gst_element_get_static_pad(latm, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, strip_latm_prefix, const_cast<char *>(name), nullptr);
  }

  g_autoptr(GstBus) bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  if (settings.pin_threads != 0 && usable_cores().size() > 1)
    gst_bus_set_sync_handler(bus, pin_thread, GINT_TO_POINTER(next_core()), nullptr);
  relay->bus_watch =
      gst_bus_add_watch_full(bus, G_PRIORITY_DEFAULT, bus_handler, new relay_ref(relay), free_ref);
  relay->flow_timer =
      g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 2, check_flow, new relay_ref(relay), free_ref);

  // The owner hears once the first segment is listed: a camera may keep its
  // session and send nothing.
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  g_debug("session start: %s (camera %s)", mask_credentials(camera.url).c_str(), name);
  return relay;
}

void relay_stop(const std::shared_ptr<relay_t> &relay) {
  if (relay->stopped)
    return;
  relay->stopped = true;
  g_clear_handle_id(&relay->flow_timer, g_source_remove);
  g_clear_handle_id(&relay->bus_watch, g_source_remove);
  GstElement *pipeline = relay->pipeline;
  relay->pipeline = nullptr;
  release_element(pipeline, false, pipeline_released, new std::shared_ptr<relay_t>(relay));
}
