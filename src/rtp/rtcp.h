// RTCP (RFC 3550): what a receiver reads from compound packets (sender
// reports, BYE) and the receiver report with SDES CNAME that it sends back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rtp/sequence.h"

struct rtcp_sender_report_t {
  uint32_t ssrc = 0;
  uint64_t ntp = 0; // NTP timestamp, 32.32 fixed point
  uint32_t rtp_timestamp = 0;
  uint32_t packets = 0;
  uint32_t octets = 0;
};

struct rtcp_info_t {
  std::vector<rtcp_sender_report_t> sender_reports;
  std::vector<uint32_t> bye; // sources that said goodbye
};

// Reads a compound packet. False when it is not one: a packet other than
// version 2, a length that runs past the datagram or leaves bytes over,
// padding anywhere but in the last packet, a first packet that is neither
// SR nor RR, a sender report too short for its report blocks. Packets of
// other types (SDES, APP, feedback) are passed over.
bool rtcp_parse(const uint8_t *data, size_t size, rtcp_info_t *info);

// The latest sender report of a source, and when it arrived.
struct rtcp_last_sr_t {
  bool have = false;
  uint64_t ntp = 0;
  int64_t arrival_ns = 0;
};

struct rtcp_report_block_t {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;   // since the previous report, 1/256
  int32_t cumulative_lost = 0; // 24 bits, clamped
  uint32_t highest_seq = 0;    // extended
  uint32_t jitter = 0;         // clock units
  uint32_t lsr = 0;            // middle 32 bits of the last SR's NTP time
  uint32_t dlsr = 0;           // 1/65536 s since it came
};

// The report block on the source of stats at now_ns (monotonic, the clock
// of sr.arrival_ns); it starts the next report's interval.
rtcp_report_block_t rtcp_report_block(rtp_stats_t *stats, const rtcp_last_sr_t &sr, int64_t now_ns);

// Appends a compound packet: a receiver report from ssrc with the given
// blocks (at most 31), then SDES with its CNAME (up to 255 bytes of it).
void rtcp_build_receiver_report(uint32_t ssrc, const std::vector<rtcp_report_block_t> &blocks,
                                const std::string &cname, std::vector<uint8_t> *out);
