#include "pipeline/pipeline.h"

#include <gio/gio.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdio>

#include "probe/probe.h"

namespace {

const char *const AUDIO_BRANCH[] = {
    "",
    " src. ! rtpmp4gdepay ! aacparse ! sink.audio",
    // LATM needs parsing into a framing that the multiplexer accepts.
    " src. ! rtpmp4adepay ! aacparse ! sink.audio",
};

// Counts buffers reaching the sink; runs on a streaming thread.
GstPadProbeReturn count_flow(GstPad * /*pad*/, GstPadProbeInfo * /*info*/, gpointer data) {
  static_cast<camera_t *>(data)->flow_count.fetch_add(1, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

void tear_down(camera_t *camera);

constexpr gsize SEGMENT_WRITE_BUFFER = gsize{64} * 1024;

// hlssink2 writes its segments through an unbuffered file stream, and its
// multiplexer emits every 188-byte transport packet as a buffer of its own:
// one system call per packet, some 600 a second for a 2 Mbit/s camera.
// Handing it the same file behind a buffered stream writes the same bytes in
// 64 KiB blocks.
GOutputStream *open_fragment_stream(GstElement * /*sink*/, const gchar *location, gpointer /*data*/) {
  g_autoptr(GFile) file = g_file_new_for_path(location);
  g_autoptr(GError) err = nullptr;
  g_autoptr(GFileOutputStream) stream =
      g_file_replace(file, nullptr, FALSE, G_FILE_CREATE_REPLACE_DESTINATION, nullptr, &err);
  if (stream == nullptr) {
    g_message("cannot open %s: %s", location, err->message);
    return nullptr;
  }
  return g_buffered_output_stream_new_sized(G_OUTPUT_STREAM(stream), SEGMENT_WRITE_BUFFER);
}

// The buffered segment must be on disk before it is listed. hlssink2 asks
// for the playlist's stream when a segment is complete, just before it lists
// the segment, while the file sink still holds the segment's stream (the sink
// flushes it only when it stops, after that): write the segment's tail out
// first. The playlist's stream itself is opened as hlssink2 opens it.
GOutputStream *open_playlist_stream(GstElement * /*sink*/, const gchar *location, gpointer file_sink) {
  g_autoptr(GOutputStream) segment = nullptr;
  g_object_get(file_sink, "stream", &segment, nullptr);
  g_autoptr(GError) err = nullptr;
  if (segment != nullptr && !g_output_stream_flush(segment, nullptr, &err))
    g_message("cannot write a segment: %s", err->message);
  g_autoptr(GFile) file = g_file_new_for_path(location);
  g_autoptr(GError) open_err = nullptr;
  GFileOutputStream *stream =
      g_file_replace(file, nullptr, FALSE, G_FILE_CREATE_REPLACE_DESTINATION, nullptr, &open_err);
  if (stream == nullptr)
    g_message("cannot open %s: %s", location, open_err->message);
  return G_OUTPUT_STREAM(stream);
}

void unref_handler_data(gpointer data, GClosure * /*closure*/) {
  gst_object_unref(data);
}

// How far past target-duration a segment may run before the sink cuts it
// short. hlssink2 ends a segment before a key-frame interval that would take
// it past target-duration, judged on timestamps that the jitterbuffer's
// clock-skew correction nudges: two 1 s intervals often measure a few
// microseconds to some tens of milliseconds (early in a session) over 2 s,
// and then every interval became a segment of its own (with
// target-duration=2 most segments lasted 1 s). The slack absorbs that
// nudge; under half a second, a segment still rounds to target-duration in
// the playlist.
constexpr guint64 SEGMENT_SLACK = 250 * GST_MSECOND;

// Sets up the segmenter inside an hlssink2 (its splitmuxsink child): the
// slack above, and buffered segment files (see open_fragment_stream) through
// the file sink whose stream is the segment's.
void tune_segmenter(GstElement *sink) {
  GstIterator *it = gst_bin_iterate_elements(GST_BIN(sink));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    GObject *child = G_OBJECT(g_value_get_object(&item));
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(child), "max-size-time") != nullptr)
      g_object_set(child, "max-size-time", static_cast<guint64>(target_duration) * GST_SECOND + SEGMENT_SLACK,
                   nullptr);
    g_autoptr(GstElement) file_sink = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(child), "sink") != nullptr)
      g_object_get(child, "sink", &file_sink, nullptr);
    if (file_sink != nullptr &&
        g_object_class_find_property(G_OBJECT_GET_CLASS(file_sink), "stream") != nullptr) {
      g_signal_connect_data(sink, "get-playlist-stream", G_CALLBACK(open_playlist_stream),
                            gst_object_ref(file_sink), unref_handler_data, static_cast<GConnectFlags>(0));
      g_signal_connect(sink, "get-fragment-stream", G_CALLBACK(open_fragment_stream), nullptr);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

// Counts what reaches every input of the sink.
void watch_flow_into(GstElement *sink, camera_t *camera) {
  GstIterator *it = gst_element_iterate_sink_pads(sink);
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    gst_pad_add_probe(
        GST_PAD(g_value_get_object(&item)),
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), count_flow,
        camera, nullptr);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

// Periodic check on the main loop that media still reaches the sink. A camera
// that keeps its session but stops sending raises nothing on the bus.
gboolean check_flow(gpointer data) {
  auto *camera = static_cast<camera_t *>(data);
  uint64_t count = camera->flow_count.load(std::memory_order_relaxed);
  gint64 now = g_get_monotonic_time();
  if (count != camera->flow_seen) {
    camera->flow_seen = count;
    camera->flow_since = now;
    return G_SOURCE_CONTINUE;
  }
  if (now - camera->flow_since < stall_limit_seconds() * G_USEC_PER_SEC)
    return G_SOURCE_CONTINUE;
  g_message("[stall] no media from %s for %" G_GINT64_FORMAT " s", mask_credentials(camera->url).c_str(),
            stall_limit_seconds());
  camera->flow_timer = 0; // this source ends by returning G_SOURCE_REMOVE
  tear_down(camera);
  return G_SOURCE_REMOVE;
}

// Ends the running pipeline and has the camera started again in 5 s.
void tear_down(camera_t *camera) {
  if (camera->pipeline == nullptr)
    return;
  g_timeout_add_seconds(5, camera_reconnect, camera);
  if (camera->flow_timer != 0) {
    g_source_remove(camera->flow_timer);
    camera->flow_timer = 0;
  }
  if (camera->bus_watch != 0) {
    g_source_remove(camera->bus_watch);
    camera->bus_watch = 0;
  }
  gst_element_set_state(camera->pipeline, GST_STATE_NULL);
  gst_object_unref(camera->pipeline);
  camera->pipeline = nullptr;
#ifdef __GLIBC__
  // A relay's streaming threads allocate from malloc's per-thread arenas,
  // and what they free stays there: with cameras failing and coming back the
  // resident size crept up by about 100 KB per relay torn down, all of it
  // free memory. Hand it back to the system.
  malloc_trim(0);
#endif
  camera_set_state(camera, "DICONNECTED");
}

void log_error_message(GstMessage *message) {
  g_autoptr(GError) err = nullptr;
  g_autofree gchar *debug = nullptr;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
    gst_message_parse_error(message, &err, &debug);
  else
    gst_message_parse_warning(message, &err, &debug);
  g_debug("%s", mask_credentials(debug != nullptr ? debug : "").c_str());
  g_message("[%s] %s", g_quark_to_string(err->domain), mask_credentials(err->message).c_str());
}

} // namespace

std::string segment_pattern(const std::string &dir) {
  std::string escaped;
  for (char c : dir) {
    escaped += c;
    if (c == '%')
      escaped += '%';
  }
  return escaped + "/segment%05d.ts";
}

gint64 stall_limit_seconds() {
  return std::max<gint64>(20, 3 * static_cast<gint64>(target_duration));
}

std::string hls_launch_description(const camera_t *camera) {
  // hlssink2 multiplexes into MPEG-TS itself and cuts at the camera's own key
  // frames. It never asks the camera for key frames: nothing here re-encodes.
  // rtspsrc pushes from its own jitterbuffer threads, so no queue is needed
  // after it, and linking it straight to the depayloader lets only the H.264
  // stream into the video branch whatever order the camera's streams come in.
  // Cameras do not offer retransmission: do-retransmission=false spares the
  // jitterbuffers a timer for every packet they expect.
  // When a segment closes, the sink lists it, rewrites the playlist and only
  // then deletes the oldest closed segment beyond max-files: with a playlist
  // as long as max-files every listed segment is on disk, next to the one
  // being written. max-files=0 keeps and lists everything.
  g_autofree gchar *text = g_strdup_printf(
      "rtspsrc name=src timeout=%" G_GINT64_FORMAT " tcp-timeout=%" G_GINT64_FORMAT
      " latency=%d do-retransmission=false %s ! rtph264depay ! h264parse config-interval=1 ! "
      "video/x-h264,stream-format=byte-stream,alignment=au ! "
      "hlssink2 name=sink send-keyframe-requests=false target-duration=%d max-files=%d playlist-length=%d",
      udp_timeout, tcp_timeout, latency, force_tcp != 0 ? "protocols=tcp" : "", target_duration, max_files,
      max_files);
  std::string description = text;
  int32_t audio = camera->audio_type;
  if (audio > AUDIO_NONE && audio <= AUDIO_MPEG_LATM)
    description += AUDIO_BRANCH[audio];
  return description;
}

gboolean create_hls_pipeline(gpointer data) {
  auto *camera = static_cast<camera_t *>(data);
  if (camera->pipeline != nullptr)
    return FALSE;
  std::string description = hls_launch_description(camera);
  // The text holds no configuration value, so it is safe to log; the
  // benchmark reads it to run the very same pipeline under gst-launch-1.0.
  g_debug("pipeline: %s", description.c_str());
  g_autoptr(GError) err = nullptr;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &err);
  if (pipeline == nullptr) {
    fprintf(stdout, "parse launch failed: %s\n", description.c_str());
    fprintf(stdout, "error message: %s\n", err != nullptr ? err->message : "");
    fflush(stdout);
    camera_set_state(camera, "ERROR:PIPELINE");
    return FALSE;
  }
  gst_object_ref_sink(pipeline);
  camera->pipeline = pipeline;
  if (err != nullptr)
    g_debug("create_hls_pipeline: %s", err->message);

  g_autoptr(GstElement) src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  g_autoptr(GstElement) sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  g_object_set(src, "location", camera->url.c_str(), nullptr);
  if (camera->auth != 0)
    g_object_set(src, "user-id", camera->user.c_str(), "user-pw", camera->pass.c_str(), nullptr);
  std::string playlist = camera->dir + "/playlist.m3u8";
  std::string segments = segment_pattern(camera->dir);
  g_object_set(sink, "playlist-location", playlist.c_str(), "location", segments.c_str(), nullptr);
  tune_segmenter(sink);

  camera->flow_count.store(0);
  camera->flow_seen = 0;
  camera->flow_since = g_get_monotonic_time();
  watch_flow_into(sink, camera);

  g_autoptr(GstBus) bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  camera->bus_watch = gst_bus_add_watch(bus, bus_handler, camera);
  camera->flow_timer = g_timeout_add_seconds(2, check_flow, camera);

  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  camera_set_state(camera, "CONNECTED");
  g_debug("session start: %s", mask_credentials(camera->url).c_str());
  return FALSE;
}

gboolean bus_handler(GstBus * /*bus*/, GstMessage *message, gpointer data) {
  auto *camera = static_cast<camera_t *>(data);
  switch (GST_MESSAGE_TYPE(message)) {
  case GST_MESSAGE_ERROR:
    log_error_message(message);
    tear_down(camera);
    break;
  case GST_MESSAGE_WARNING:
    log_error_message(message);
    break;
  case GST_MESSAGE_EOS:
    g_debug("%s: EOF", "bus_handler");
    tear_down(camera);
    break;
  default:
    break;
  }
  return TRUE;
}
