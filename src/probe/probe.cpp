#include "probe/probe.h"

#include <glib/gstdio.h>
#include <gst/rtsp/gstrtsptransport.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "pipeline/pipeline.h"

namespace {

// Case-insensitive substring test: SDP encoding names ignore case.
bool contains_nocase(const char *haystack, const char *needle) {
  g_autofree gchar *h = g_ascii_strdown(haystack, -1);
  g_autofree gchar *n = g_ascii_strdown(needle, -1);
  return strstr(h, n) != nullptr;
}

// What the SDP handler hands to the main loop.
struct sdp_report_t {
  camera_t *camera;
  GstElement *element; // reference held by the report
  sdp_findings_t findings;
};

// The probe only needs the SDP: refusing every stream spares the camera the
// SETUP of each (and the probe its UDP ports), and the teardown its session.
gboolean refuse_stream(GstElement * /*element*/, guint /*num*/, GstCaps * /*caps*/, gpointer /*data*/) {
  return FALSE;
}

void free_sdp_report(gpointer data) {
  auto *report = static_cast<sdp_report_t *>(data);
  gst_object_unref(report->element);
  delete report;
}

// Main-loop half of the SDP handler: the first report of the camera's current
// probe decides the outcome; anything later or from an older element is moot.
gboolean probe_conclude(gpointer data) {
  auto *report = static_cast<sdp_report_t *>(data);
  camera_t *camera = report->camera;
  if (camera->probe == nullptr || camera->probe != report->element)
    return G_SOURCE_REMOVE;

  // Findings only ever accumulate: a camera keeps what earlier probes saw.
  if (report->findings.has_h264 != 0)
    camera->has_h264 = 1;
  if (report->findings.audio_type != AUDIO_NONE)
    camera->audio_type = report->findings.audio_type;
  if (camera->probe_timer != 0) {
    g_source_remove(camera->probe_timer);
    camera->probe_timer = 0;
  }
  g_signal_handlers_disconnect_by_data(camera->probe, camera);
  // The probe's reference passes to its teardown.
  GstElement *element = camera->probe;
  camera->probe = nullptr;
  g_timeout_add(0, stop_temp_rtspsrc, element);

  if (camera->has_h264 != 0) {
    // The probe's connection closed with its DESCRIBE; a camera that frees
    // its stream when the last client leaves gets a moment to do so.
    g_timeout_add(50, create_hls_pipeline, camera);
  } else {
    g_message("no h264 stream: %s; retry in 5sec", mask_credentials(camera->url).c_str());
    g_timeout_add_seconds(5, camera_reconnect, camera);
    camera_set_state(camera, "ERROR:NO_H264");
  }
  return G_SOURCE_REMOVE;
}

} // namespace

sdp_findings_t classify_sdp(const GstSDPMessage *sdp, sdp_findings_t prior) {
  sdp_findings_t found = prior;
  guint n = gst_sdp_message_medias_len(sdp);
  for (guint i = 0; i < n; i++) {
    const GstSDPMedia *media = gst_sdp_message_get_media(sdp, i);
    const gchar *rtpmap = gst_sdp_media_get_attribute_val(media, "rtpmap");
    const gchar *type = gst_sdp_media_get_media(media);
    if (rtpmap == nullptr || type == nullptr)
      continue;
    if (strcmp(type, "video") == 0) {
      if (contains_nocase(rtpmap, "H264"))
        found.has_h264 = 1;
    } else if (strcmp(type, "audio") == 0) {
      if (contains_nocase(rtpmap, "MPEG-LATM") || contains_nocase(rtpmap, "MP4A-LATM"))
        found.audio_type = AUDIO_MPEG_LATM;
      else if (contains_nocase(rtpmap, "MPEG4-GENERIC"))
        found.audio_type = AUDIO_MPEG4_GENERIC;
    }
  }
  return found;
}

void camera_set_state(camera_t *camera, const char *word) {
  std::string path = basedir + "/" + camera->name + "/state";
  std::string tmp = basedir + "/" + camera->name + "/.state.tmp";
  FILE *f = fopen(tmp.c_str(), "w");
  bool ok = f != nullptr;
  if (ok) {
    ok = fprintf(f, "%s\n", word) >= 0;
    ok = (fclose(f) == 0) && ok;
    ok = ok && g_rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok)
      g_unlink(tmp.c_str());
  }
  if (!ok)
    fprintf(stderr, "%s: cannot open %s\n", "camera_set_state", path.c_str());
}

void camera_connect(camera_t *camera) {
  g_debug("%s: %s", "camera_connect", mask_credentials(camera->url).c_str());
  camera->dir = basedir + "/" + camera->name;
  g_mkdir(camera->dir.c_str(), 0777);

  GstElement *element = gst_element_factory_make("rtspsrc", nullptr);
  if (element == nullptr) {
    g_message("camera_connect: cannot create rtspsrc for %s; retry in 5sec",
              mask_credentials(camera->url).c_str());
    g_timeout_add_seconds(5, camera_reconnect, camera);
    return;
  }
  gst_object_ref_sink(element);
  g_object_set(element, "location", camera->url.c_str(), "timeout", static_cast<guint64>(udp_timeout),
               "tcp-timeout", static_cast<guint64>(tcp_timeout), nullptr);
  if (camera->auth != 0)
    g_object_set(element, "user-id", camera->user.c_str(), "user-pw", camera->pass.c_str(), nullptr);
  if (force_tcp != 0)
    g_object_set(element, "protocols", GST_RTSP_LOWER_TRANS_TCP, nullptr);
  g_signal_connect(element, "on-sdp", G_CALLBACK(rtspsrc_on_sdp), camera);
  g_signal_connect(element, "select-stream", G_CALLBACK(refuse_stream), nullptr);

  camera->probe = element;
  camera->probe_timer = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 20, rtspsrc_connect_timeout,
                                                   gst_object_ref(element), gst_object_unref);
  camera_set_state(camera, "CONNECTING");
  gst_element_set_state(element, GST_STATE_PAUSED);
}

gboolean camera_reconnect(gpointer data) {
  g_debug("%s", "camera_reconnect");
  camera_connect(static_cast<camera_t *>(data));
  return FALSE;
}

void rtspsrc_on_sdp(GstElement *element, GstSDPMessage *sdp, gpointer data) {
  auto *camera = static_cast<camera_t *>(data);
  // Runs on the element's streaming thread: record what the SDP offers and
  // let the main loop decide. The record itself is only touched there.
  auto *report = new sdp_report_t{camera, GST_ELEMENT(gst_object_ref(element)), {}};
  report->findings = classify_sdp(sdp, sdp_findings_t{});
  g_idle_add_full(G_PRIORITY_DEFAULT, probe_conclude, report, free_sdp_report);
}

gboolean rtspsrc_connect_timeout(gpointer data) {
  auto *element = static_cast<GstElement *>(data);
  g_autofree gchar *location = nullptr;
  g_object_get(element, "location", &location, nullptr);
  g_debug("%s: location=%s, retry...", "rtspsrc_connect_timeout",
          mask_credentials(location != nullptr ? location : "").c_str());
  gst_element_set_state(element, GST_STATE_NULL);
  gst_element_set_state(element, GST_STATE_PAUSED);
  return TRUE;
}

gboolean stop_temp_rtspsrc(gpointer data) {
  gst_element_set_state(static_cast<GstElement *>(data), GST_STATE_READY);
  g_timeout_add(50, remove_temp_rtspsrc, data);
  return FALSE;
}

gboolean remove_temp_rtspsrc(gpointer data) {
  auto *element = static_cast<GstElement *>(data);
  gst_element_set_state(element, GST_STATE_NULL);
  gst_object_unref(element);
  return FALSE;
}
