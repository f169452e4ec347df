// libFuzzer target: datagrams from a camera's RTP and RTCP ports through
// the reorder window, the depayloaders and the timeline.
//
// The input is a run of records: a kind byte, a 16-bit length and that many
// bytes. The kind says which port the bytes came to (video, AAC in either
// packing, RTCP), or gives the session description's parameters (sprop,
// the two fmtp values), and how much time passed before them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rtp/aac_depay.h"
#include "rtp/h264_depay.h"
#include "rtp/rtcp.h"
#include "rtp/sequence.h"
#include "rtp/timeline.h"

namespace {

void check_units(const std::vector<h264_access_unit_t> &units) {
  for (const h264_access_unit_t &u : units) {
    // Every access unit is whole NAL units after start codes.
    if (u.data.size() < 5 || u.data[0] != 0 || u.data[1] != 0 || u.data[2] != 0 || u.data[3] != 1)
      __builtin_trap();
  }
}

void check_frames(const std::vector<aac_frame_t> &frames) {
  for (const aac_frame_t &f : frames) {
    // The ADTS header says the frame's own length.
    if (f.data.size() < 8 || f.data[0] != 0xFF)
      __builtin_trap();
    const size_t length = ((f.data[3] & 0x03U) << 11) | (size_t{f.data[4]} << 3) | (f.data[5] >> 5);
    if (length != f.data.size())
      __builtin_trap();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  rtp_sequence_t video_seq;
  rtp_sequence_t audio_seq;
  rtp_sequence_init(&video_seq, 90000, 4, int64_t{20} * 1000 * 1000);
  rtp_sequence_init(&audio_seq, 48000, 4, int64_t{20} * 1000 * 1000);
  h264_depay_t video;
  aac_generic_t generic;
  aac_latm_t latm;
  aac_generic_init(&generic, "mode=AAC-hbr;config=1190;sizelength=13;indexlength=3;indexdeltalength=3");
  aac_latm_init(&latm, "cpresent=0;config=40002320adca00");
  rtp_timeline_t timeline;
  rtp_timeline_add(&timeline, 90000);
  rtp_timeline_add(&timeline, 48000);
  rtcp_last_sr_t last_sr;
  int64_t now = 0;

  size_t at = 0;
  while (size - at >= 3) {
    const uint8_t kind = data[at];
    const size_t length = std::min<size_t>(size_t{data[at + 1]} << 8 | data[at + 2], size - at - 3);
    const uint8_t *record = data + at + 3;
    at += 3 + length;
    now += int64_t{kind >> 3} * 5 * 1000 * 1000;
    std::vector<rtp_arrival_t> released;
    switch (kind & 7) {
    case 0: {
      rtp_sequence_push(&video_seq, record, length, now, &released);
      for (const rtp_arrival_t &a : released) {
        if (a.restart)
          rtp_timeline_restart(&timeline, 0);
        std::vector<h264_access_unit_t> units;
        h264_depay_push(&video, a, &units);
        check_units(units);
        for (const h264_access_unit_t &u : units) {
          int64_t pts = 0;
          rtp_timeline_pts(&timeline, 0, u.timestamp, u.arrival_ns, &pts);
        }
      }
      break;
    }
    case 1:
    case 2: {
      rtp_sequence_push(&audio_seq, record, length, now, &released);
      for (const rtp_arrival_t &a : released) {
        if (a.restart)
          rtp_timeline_restart(&timeline, 1);
        std::vector<aac_frame_t> frames;
        if ((kind & 7) == 1)
          aac_generic_push(&generic, a, &frames);
        else
          aac_latm_push(&latm, a, &frames);
        check_frames(frames);
        for (const aac_frame_t &f : frames) {
          int64_t pts = 0;
          rtp_timeline_pts(&timeline, 1, f.timestamp, f.arrival_ns, &pts);
        }
      }
      break;
    }
    case 3: {
      rtcp_info_t info;
      if (rtcp_parse(record, length, &info)) {
        for (const rtcp_sender_report_t &sr : info.sender_reports) {
          const size_t stream = sr.ssrc == audio_seq.ssrc ? 1 : 0;
          rtp_timeline_sender_report(&timeline, stream, sr.ntp, sr.rtp_timestamp);
          last_sr = {true, sr.ntp, now};
        }
      }
      std::vector<uint8_t> report;
      rtcp_build_receiver_report(1, {rtcp_report_block(&video_seq.stats, last_sr, now)}, "fuzz", &report);
      if (report.size() % 4 != 0)
        __builtin_trap();
      break;
    }
    case 4:
      h264_depay_set_sprop(&video, std::string(reinterpret_cast<const char *>(record), length));
      break;
    case 5:
      aac_generic_init(&generic, std::string(reinterpret_cast<const char *>(record), length));
      break;
    case 6:
      aac_latm_init(&latm, std::string(reinterpret_cast<const char *>(record), length));
      break;
    default:
      rtp_sequence_poll(&video_seq, now, &released);
      rtp_sequence_poll(&audio_seq, now, &released);
      break;
    }
  }
  std::vector<rtp_arrival_t> rest;
  rtp_sequence_drain(&video_seq, &rest);
  std::vector<h264_access_unit_t> units;
  for (const rtp_arrival_t &a : rest)
    h264_depay_push(&video, a, &units);
  h264_depay_flush(&video, &units);
  check_units(units);
  std::vector<aac_frame_t> frames;
  aac_latm_flush(&latm, &frames);
  check_frames(frames);
  return 0;
}
