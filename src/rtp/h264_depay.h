// H.264 out of RTP (RFC 6184): single NAL unit packets, STAP-A and FU-A
// packets into access units in byte-stream form, what the segmenter takes.
//
// An access unit ends at a packet with the marker bit, or where the
// timestamp changes. A loss does not drop the access units around it:
// decoders conceal a damaged picture far better than players bridge a
// missing second. What a loss or a bad packet leaves of an access unit is
// handed on, its whole NAL units: a NAL unit missing a fragment, one the
// sender marked damaged (forbidden bit), what follows an unreadable length
// in a STAP-A, and packets of a packing this receiver does not take
// (STAP-B, MTAP, FU-B) are left out, and an access unit left with no slice
// is dropped. An access unit that grows past H264_MAX_ACCESS_UNIT bytes
// (one that never ends) is dropped whole, and what follows of it is passed
// over. A restart of the sequence tracking waits for the next key frame.
// Nothing is handed on before the first key frame.
//
// A key frame is an access unit with an IDR picture. The parameter sets
// known (from the session description's sprop-parameter-sets and from the
// stream itself, the latest of each id) are put before every IDR picture
// that comes without them; a key frame with no parameter set known is
// dropped. Access unit delimiters are not added: the transport stream
// writer adds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rtp/sequence.h"

// The largest access unit taken, bytes: several times the largest key frame
// of a 4K camera.
constexpr size_t H264_MAX_ACCESS_UNIT = size_t{8} * 1024 * 1024;

struct h264_access_unit_t {
  std::vector<uint8_t> data; // NAL units, each after a 4-byte start code
  uint32_t timestamp = 0;    // RTP timestamp
  int64_t arrival_ns = 0;    // arrival of its first packet
  bool key = false;          // holds an IDR picture (and SPS and PPS before it)
  bool restart = false;      // the first after the sequence tracking started again
};

struct h264_counts_t {
  uint64_t access_units = 0; // handed on
  uint64_t broken = 0;       // dropped: no slice left of it, or too large
  uint64_t damaged = 0;      // handed on with parts lost or left out
  uint64_t oversized = 0;    // dropped: larger than H264_MAX_ACCESS_UNIT
  uint64_t skipped = 0;      // dropped: whole, but waiting for a key frame
  uint64_t refused = 0;      // packets of a packing not taken
};

struct h264_depay_t {
  // Parameter sets by id, raw NAL units without start codes.
  std::map<uint32_t, std::vector<uint8_t>> sps;
  std::map<uint32_t, std::vector<uint8_t>> pps;

  // The access unit being gathered.
  bool in_au = false;
  std::vector<uint8_t> au;
  uint32_t au_timestamp = 0;
  int64_t au_arrival = 0;
  bool au_damaged = false;   // parts of it were lost or left out
  bool au_oversized = false; // grew too large: dropped, the rest passed over
  bool au_has_vcl = false;
  bool au_idr = false;
  bool au_has_sps = false;
  bool au_has_pps = false;
  bool in_fragment = false; // an FU-A unit is open
  size_t fragment_at = 0;   // where its NAL unit starts in au (after the start code)

  bool wait_key = true; // drop up to the next key frame
  bool restart_pending = false;
  h264_counts_t counts;
};

// Takes the parameter sets of an fmtp sprop-parameter-sets value (base64
// NAL units separated by commas). False if any of them cannot be read;
// those that can are kept.
bool h264_depay_set_sprop(h264_depay_t *depay, const std::string &sprop);

// Takes one packet released by the sequence tracker; appends the access
// units it completes to out.
void h264_depay_push(h264_depay_t *depay, const rtp_arrival_t &arrival, std::vector<h264_access_unit_t> *out);

// At the end of the stream: the access unit being gathered is handed on if
// it is whole.
void h264_depay_flush(h264_depay_t *depay, std::vector<h264_access_unit_t> *out);
