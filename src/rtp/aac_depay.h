// AAC out of RTP into ADTS frames, what the segmenter takes: the
// MPEG4-GENERIC packing (RFC 3640: AU headers as the fmtp describes them,
// several access units in a packet or one across several) and the
// MP4A-LATM packing (RFC 3016 with the StreamMuxConfig out of band,
// cpresent=0: length-prefixed frames, several in a packet or one across
// several).
//
// Every frame gets an ADTS header from the stream's AudioSpecificConfig
// (profile, sampling frequency index, channel configuration) and its own
// RTP timestamp: the packet's, plus a frame length for each frame before it
// in the packet. A packet after a loss, or one that cannot be read, takes
// with it the frame it carries a part of; whole frames of other packets are
// unaffected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rtp/sequence.h"

// The largest raw frame an ADTS header can carry, and the most bytes of
// one timestamp gathered for LATM elements (all its frames at their
// largest): what goes past them is dropped, so that a stream that never
// ends a frame holds no more.
constexpr size_t AAC_MAX_FRAME = 8191 - 7;
constexpr size_t AAC_MAX_ELEMENT = size_t{64} * AAC_MAX_FRAME;

// What an AudioSpecificConfig says, as far as ADTS headers need it.
struct aac_config_t {
  unsigned object_type = 0; // of the core AAC coder (1 Main, 2 LC, 3 SSR, 4 LTP)
  unsigned rate_index = 0;  // sampling frequency index of the core coder
  unsigned sample_rate = 0; // Hz
  unsigned channels = 0;    // channel configuration, 1..7
  unsigned frame_length = 1024;
};

// Reads an AudioSpecificConfig (a raw one, or the one inside a LATM
// StreamMuxConfig via aac_latm_config). False for anything ADTS cannot
// carry: other object types, an explicit sampling frequency, a channel
// configuration of 0.
bool aac_config_parse(const uint8_t *data, size_t size, aac_config_t *config);

// Hex digits to bytes; false on anything else or an odd count.
bool aac_hex_decode(const std::string &hex, std::vector<uint8_t> *bytes);

// The 7-byte ADTS header (no CRC) of a raw frame of payload_size bytes;
// false when the frame is too large for one.
bool aac_adts_header(const aac_config_t &config, size_t payload_size, uint8_t header[7]);

struct aac_frame_t {
  std::vector<uint8_t> data; // one ADTS frame
  uint32_t timestamp = 0;    // RTP timestamp
  int64_t arrival_ns = 0;    // arrival of the packet that completed it
  bool restart = false;      // the first after the sequence tracking started again
};

struct aac_counts_t {
  uint64_t frames = 0; // handed on
  uint64_t broken = 0; // packets or frames dropped: lost parts, unreadable
};

// MPEG4-GENERIC: the fmtp's AU header layout.
struct aac_generic_t {
  aac_config_t config;
  unsigned size_length = 0;
  unsigned index_length = 0;
  unsigned index_delta_length = 0;
  unsigned cts_delta_length = 0;
  unsigned dts_delta_length = 0;
  bool random_access = false;
  unsigned stream_state_length = 0;
  unsigned auxiliary_size_length = 0;
  unsigned constant_duration = 0; // fmtp constantduration, else the frame length

  // A fragmented access unit being gathered.
  bool in_fragment = false;
  std::vector<uint8_t> fragment;
  size_t fragment_size = 0; // its AU size
  uint32_t fragment_timestamp = 0;

  bool restart_pending = false;
  aac_counts_t counts;
};

// From an fmtp value (mode AAC-hbr or AAC-lbr, or explicit lengths; config
// is the hex AudioSpecificConfig). False, and the depayloader left as it
// was, when it cannot be used; one never set up takes no packet.
bool aac_generic_init(aac_generic_t *depay, const std::string &fmtp);

void aac_generic_push(aac_generic_t *depay, const rtp_arrival_t &arrival, std::vector<aac_frame_t> *out);

// MP4A-LATM with the configuration out of band.
struct aac_latm_t {
  aac_config_t config;
  unsigned subframes = 1;     // frames in every AudioMuxElement
  size_t other_data_bits = 0; // after the frames of every element

  std::vector<uint8_t> pending; // payloads of one timestamp up to the marker bit
  bool pending_broken = false;
  bool in_element = false;
  uint32_t pending_timestamp = 0;

  bool restart_pending = false;
  aac_counts_t counts;
};

// Reads a StreamMuxConfig (audioMuxVersion 0, one program, one layer, all
// frames of the same time framing, frame length type 0).
bool aac_latm_config(const uint8_t *data, size_t size, aac_latm_t *depay);

// From an fmtp value: config (hex StreamMuxConfig), cpresent=0. False, and
// the depayloader left as it was, when it cannot be used (cpresent=1 is not
// taken); one never set up hands on no frame.
bool aac_latm_init(aac_latm_t *depay, const std::string &fmtp);

void aac_latm_push(aac_latm_t *depay, const rtp_arrival_t &arrival, std::vector<aac_frame_t> *out);

// At the end of the stream: frames gathered but not marked as ended are
// handed on when they are whole.
void aac_latm_flush(aac_latm_t *depay, std::vector<aac_frame_t> *out);
