// SDP classification from real SDP text.
#include <gtest/gtest.h>

#include <string>

#include "rtsp/sdp.h"

namespace {

// Checks how classify_sdp reads camera descriptions, with no network or camera involved. Media
// sections are appended to a fixed session header, parsed by GStreamer's SDP parser and
// classified, starting from blank findings or from those of an earlier description. Each section
// ends in CRLF, so sections can be joined in any order, and an empty string leaves a session
// without media.
std::string sdp_with(const std::string &medias) {
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" + medias;
}

sdp_findings_t classify(const std::string &medias, sdp_findings_t prior = {}) {
  GstSDPMessage *msg = nullptr;
  gst_sdp_message_new(&msg);
  std::string text = sdp_with(medias);
  // EXPECT rather than ASSERT, since a fatal gtest assertion cannot be used in a function that
  // returns a value.
  EXPECT_EQ(gst_sdp_message_parse_buffer(reinterpret_cast<const guint8 *>(text.data()),
                                         static_cast<guint>(text.size()), msg),
            GST_SDP_OK);
  sdp_findings_t found = classify_sdp(msg, prior);
  gst_sdp_message_free(msg);
  return found;
}

const char *const H264 = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
const char *const H265 = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n";
const char *const GENERIC = "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n";
const char *const LATM = "m=audio 0 RTP/AVP 98\r\na=rtpmap:98 MP4A-LATM/48000/2\r\n";
// Another encoding name for LATM audio, expected to give the same AUDIO_MPEG_LATM as MP4A-LATM.
const char *const OLD_LATM = "m=audio 0 RTP/AVP 98\r\na=rtpmap:98 MPEG-LATM/48000\r\n";
const char *const PCMU = "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

struct Case {
  const char *what;
  std::string medias;
  int32_t has_h264;
  int32_t audio_type;
};

TEST(ClassifySdp, Table) {
  // The media type must be exactly "video", while encoding names match in either case. With
  // several known audio sections the last one decides: LATM then GENERIC gives
  // AUDIO_MPEG4_GENERIC, the reverse gives AUDIO_MPEG_LATM.
  const Case cases[] = {
      {"h264 only", H264, 1, AUDIO_NONE},
      {"h265 only", H265, 0, AUDIO_NONE},
      {"video without rtpmap", "m=video 0 RTP/AVP 26\r\n", 0, AUDIO_NONE},
      {"type Video", "m=Video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", 0, AUDIO_NONE},
      {"type videos", "m=videos 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", 0, AUDIO_NONE},
      {"lower-case h264", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 h264/90000\r\n", 1, AUDIO_NONE},
      {"h264 + generic", std::string(H264) + GENERIC, 1, AUDIO_MPEG4_GENERIC},
      {"lower-case generic",
       std::string(H264) + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/16000/1\r\n", 1,
       AUDIO_MPEG4_GENERIC},
      {"MP4A-LATM", std::string(H264) + LATM, 1, AUDIO_MPEG_LATM},
      {"MPEG-LATM", std::string(H264) + OLD_LATM, 1, AUDIO_MPEG_LATM},
      {"audio listed first", std::string(GENERIC) + H264, 1, AUDIO_MPEG4_GENERIC},
      {"latm then generic", std::string(H264) + LATM + GENERIC, 1, AUDIO_MPEG4_GENERIC},
      {"generic then latm", std::string(H264) + GENERIC + LATM, 1, AUDIO_MPEG_LATM},
      {"pcmu", std::string(H264) + PCMU, 1, AUDIO_NONE},
      {"h264 named by an audio media", "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", 0, AUDIO_NONE},
      {"no media", "", 0, AUDIO_NONE},
  };
  for (const auto &c : cases) {
    sdp_findings_t found = classify(c.medias);
    EXPECT_EQ(found.has_h264, c.has_h264) << c.what;
    EXPECT_EQ(found.audio_type, c.audio_type) << c.what;
  }
}

TEST(ClassifySdp, FindingsOnlyAccumulate) {
  sdp_findings_t prior{1, AUDIO_MPEG_LATM};
  // Neither H265 nor PCMU is a finding, so the earlier 1 and AUDIO_MPEG_LATM must survive instead
  // of falling back to 0 and AUDIO_NONE.
  sdp_findings_t found = classify(std::string(H265) + PCMU, prior);
  EXPECT_EQ(found.has_h264, 1);
  EXPECT_EQ(found.audio_type, AUDIO_MPEG_LATM);
  // A known audio type does replace the earlier one.
  found = classify(GENERIC, prior);
  EXPECT_EQ(found.audio_type, AUDIO_MPEG4_GENERIC);
}

} // namespace
