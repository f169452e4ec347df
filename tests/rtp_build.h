// RTP packets and packet runs made up byte by byte for the receive path's
// unit tests.
#pragma once

#include <cstdint>
#include <vector>

#include "rtp/sequence.h"

// Writes the fixed 12-byte header, numbers highest byte first, and the payload straight after it.
// 0x80 is version 2 with no padding, extension or contributing sources. The marker shares its byte
// with the payload type, so pt must stay below 128.
inline std::vector<uint8_t> rtp_bytes(uint16_t seq, uint32_t ts, bool marker,
                                      const std::vector<uint8_t> &payload, uint32_t ssrc = 0x11223344,
                                      uint8_t pt = 96) {
  std::vector<uint8_t> p = {0x80,
                            static_cast<uint8_t>((marker ? 0x80 : 0) | pt),
                            static_cast<uint8_t>(seq >> 8),
                            static_cast<uint8_t>(seq),
                            static_cast<uint8_t>(ts >> 24),
                            static_cast<uint8_t>(ts >> 16),
                            static_cast<uint8_t>(ts >> 8),
                            static_cast<uint8_t>(ts),
                            static_cast<uint8_t>(ssrc >> 24),
                            static_cast<uint8_t>(ssrc >> 16),
                            static_cast<uint8_t>(ssrc >> 8),
                            static_cast<uint8_t>(ssrc)};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// A released packet as the window hands it on, made directly.
inline rtp_arrival_t rtp_released(uint16_t seq, uint32_t ts, bool marker, const std::vector<uint8_t> &payload,
                                  uint32_t lost_before = 0, bool restart = false, int64_t arrival_ns = 0) {
  rtp_arrival_t a;
  a.data = rtp_bytes(seq, ts, marker, payload);
  // Parsed from a.data, where the bytes will stay, and not from a temporary, so that the packet is
  // never described by bytes already freed.
  rtp_parse(a.data.data(), a.data.size(), &a.packet);
  // Loss, restart and arrival time are taken as given and not checked against seq, so a caller
  // building a run must keep them consistent with its numbering.
  a.lost_before = lost_before;
  a.restart = restart;
  a.arrival_ns = arrival_ns;
  return a;
}
