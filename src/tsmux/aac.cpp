#include "tsmux/aac.h"

#include <cstdint>

#include "bits/bits.h"

namespace {

enum element_t { SCE = 0, CPE = 1, CCE = 2, LFE = 3, DSE = 4, PCE = 5, FIL = 6, END = 7 };

// Whether a raw data block's first audio element fits the channel
// configuration: one channel is a single channel element, two a channel
// pair, more start with either; 0 (a program config element tells) takes
// any audio element.
bool first_element_fits(const unsigned char *data, size_t size, unsigned channels) {
  bit_reader_t b(data, size);
  for (;;) {
    unsigned id = b.u(3);
    if (b.failed)
      return false;
    if (id == FIL) {
      size_t count = b.u(4);
      if (count == 15)
        count += b.u(8) - 1;
      b.skip(count * 8);
    } else if (id == DSE) {
      b.u(4);
      bool align = b.u(1) != 0;
      size_t count = b.u(8);
      if (count == 255)
        count += b.u(8);
      if (align && b.at % 8 != 0)
        b.skip(8 - b.at % 8);
      b.skip(count * 8);
    } else if (id == END) {
      return false; // no audio at all
    } else if (id == PCE || channels == 0) {
      return true; // the configuration comes with the frame
    } else if (channels == 1) {
      return id == SCE;
    } else if (channels == 2) {
      return id == CPE;
    } else {
      return id == SCE || id == CPE;
    }
    if (b.failed)
      return false;
  }
}

} // namespace

bool aac_adts_valid(const unsigned char *data, size_t size) {
  if (size == 0)
    return false;
  size_t at = 0;
  while (at < size) {
    const unsigned char *h = data + at;
    size_t left = size - at;
    if (left < 7 || h[0] != 0xFF || (h[1] & 0xF6) != 0xF0)
      return false; // syncword, layer 0
    bool protected_ = (h[1] & 0x01) == 0;
    unsigned rate_index = (h[2] >> 2) & 0x0F;
    unsigned channels = ((h[2] & 0x01U) << 2) | (h[3] >> 6);
    size_t length = ((h[3] & 0x03U) << 11) | (static_cast<size_t>(h[4]) << 3) | (h[5] >> 5);
    unsigned blocks = (h[6] & 0x03U) + 1;
    size_t header = protected_ ? 9 : 7;
    if (rate_index > 12 || length <= header || length > left)
      return false;
    // With several blocks their positions follow the header; the first
    // block's start is checked only in the usual case of one.
    if (blocks == 1 && !first_element_fits(h + header, length - header, channels))
      return false;
    at += length;
  }
  return true;
}
