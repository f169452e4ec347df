// libFuzzer target: bytes from a camera parsed as an SDP and classified.
#include <gst/sdp/sdp.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "rtsp/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  GstSDPMessage *raw = nullptr;
  if (gst_sdp_message_new(&raw) != GST_SDP_OK)
    return 0;
  std::unique_ptr<GstSDPMessage, decltype(&gst_sdp_message_free)> sdp(raw, gst_sdp_message_free);
  gst_sdp_message_parse_buffer(data, static_cast<guint>(size), sdp.get());
  sdp_findings_t found = classify_sdp(sdp.get(), sdp_findings_t{});
  // Whatever the bytes, the findings are one of the known values.
  if (found.has_h264 != 0 && found.has_h264 != 1)
    __builtin_trap();
  if (found.audio_type < AUDIO_NONE || found.audio_type > AUDIO_MPEG_LATM)
    __builtin_trap();
  return 0;
}
