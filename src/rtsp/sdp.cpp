/*
 * Reads the rtpmap of each media in an SDP and notes whether H.264 video is offered and in which
 * payload format AAC audio comes.
 */
#include "rtsp/sdp.h"

#include <cstring>

namespace {

// Case-insensitive substring test: SDP encoding names ignore case.
bool contains_nocase(const char *haystack, const char *needle) {
  g_autofree gchar *h = g_ascii_strdown(haystack, -1);
  g_autofree gchar *n = g_ascii_strdown(needle, -1);
  return strstr(h, n) != nullptr;
}

} // namespace

sdp_findings_t classify_sdp(const GstSDPMessage *sdp, sdp_findings_t prior) {
  // Findings add up over calls: no field is reset, so an SDP without a match gives prior back.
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
      // With several audio media the last one that matches decides.
      if (contains_nocase(rtpmap, "MPEG-LATM") || contains_nocase(rtpmap, "MP4A-LATM"))
        found.audio_type = AUDIO_MPEG_LATM;
      else if (contains_nocase(rtpmap, "MPEG4-GENERIC"))
        found.audio_type = AUDIO_MPEG4_GENERIC;
    }
  }
  return found;
}
