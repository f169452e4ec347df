// Bit-level reading for the byte-level parsers: big-endian fields and
// H.264's Exp-Golomb codes. Reading past the end sets failed and yields
// zeros, so a parser checks failed once after a run of reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct bit_reader_t {
  const uint8_t *data = nullptr;
  size_t size = 0; // bytes
  size_t at = 0;   // bits read
  bool failed = false;

  bit_reader_t(const uint8_t *bytes, size_t length) : data(bytes), size(length) {}

  uint32_t u(unsigned n) {
    uint32_t value = 0;
    for (unsigned i = 0; i < n; i++) {
      if (at >= size * 8) {
        failed = true;
        return 0;
      }
      value = (value << 1) | ((data[at / 8] >> (7 - at % 8)) & 1U);
      at++;
    }
    return value;
  }
  uint32_t ue() {
    unsigned zeros = 0;
    while (u(1) == 0) {
      if (failed || ++zeros > 31) {
        failed = true;
        return 0;
      }
    }
    return zeros == 0 ? 0 : (uint32_t{1} << zeros) - 1 + u(zeros);
  }
  void se() { ue(); } // read past: no parser here needs its value
  void skip(size_t bits) {
    if (bits > size * 8 - at) {
      at = size * 8;
      failed = true;
      return;
    }
    at += bits;
  }
  size_t left() const { return size * 8 - at; }
};

// Big-endian reads of a few bytes; the caller has checked the bounds.
inline uint16_t be16(const uint8_t *p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// An H.264 NAL unit's payload (after its header byte) with the emulation
// prevention bytes taken out, at most limit bytes of it.
inline std::vector<uint8_t> h264_rbsp(const uint8_t *nal, size_t size, size_t limit) {
  std::vector<uint8_t> rbsp;
  rbsp.reserve(size < limit ? size : limit);
  size_t zeros = 0;
  for (size_t i = 1; i < size && rbsp.size() < limit; i++) {
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    rbsp.push_back(nal[i]);
  }
  return rbsp;
}
