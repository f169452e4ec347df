/*
 * Tests a URL in two steps: its scheme must be rtsp or rtspt, in either case, and GStreamer's
 * parser must then find a host in it.
 */
#include "rtsp/rtsp.h"

#include <gst/gst.h>
#include <gst/rtsp/gstrtspurl.h>

const char *const TIMED_OUT = "timed out: no answer in 20 s";

bool is_rtsp_location(const std::string &url) {
  g_autofree gchar *protocol = gst_uri_get_protocol(url.c_str());
  if (protocol == nullptr)
    return false;
  if (g_ascii_strcasecmp(protocol, "rtsp") != 0 && g_ascii_strcasecmp(protocol, "rtspt") != 0)
    return false;
  GstRTSPUrl *parsed = nullptr;
  if (gst_rtsp_url_parse(url.c_str(), &parsed) != GST_RTSP_OK || parsed == nullptr)
    return false;
  bool ok = parsed->host != nullptr && parsed->host[0] != '\0';
  // Freed only once ok is taken, as host belongs to it.
  gst_rtsp_url_free(parsed);
  return ok;
}
