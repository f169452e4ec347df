// What a camera's SDP offers.
#pragma once

#include <gst/sdp/sdp.h>

#include <cstdint>

enum audio_type_t : int32_t {
  AUDIO_NONE = 0,
  AUDIO_MPEG4_GENERIC = 1,
  AUDIO_MPEG_LATM = 2,
};

// What one SDP offers.
struct sdp_findings_t {
  int32_t has_h264 = 0;
  int32_t audio_type = AUDIO_NONE;
};

// Classifies the media of an SDP: H.264 video and the AAC payload format,
// starting from prior.
sdp_findings_t classify_sdp(const GstSDPMessage *sdp, sdp_findings_t prior);
