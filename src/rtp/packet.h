// RTP packets as they come off a socket: the fixed header, its CSRC list
// and extension, the padding, checked against the datagram's length.
#pragma once

#include <cstddef>
#include <cstdint>

struct rtp_packet_t {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t csrc_count = 0;
  bool has_extension = false;
  uint16_t extension_profile = 0;   // when has_extension
  size_t extension_size = 0;        // bytes of extension data after its own header
  const uint8_t *payload = nullptr; // points into the datagram
  size_t payload_size = 0;          // padding removed
};

// Reads an RTP datagram. False for anything else: a version other than 2,
// a header, CSRC list or extension longer than the datagram, a padding
// count of 0 or larger than what follows the header. The packet's payload
// points into data, which must outlive it; nothing is read past size.
bool rtp_parse(const uint8_t *data, size_t size, rtp_packet_t *packet);

// How far b is ahead of a in sequence numbers, modulo 2^16 (negative when
// behind).
inline int rtp_seq_delta(uint16_t a, uint16_t b) {
  return static_cast<int16_t>(static_cast<uint16_t>(b - a));
}
