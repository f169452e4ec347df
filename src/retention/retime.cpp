#include "retention/retime.h"

#include <initializer_list>

namespace {

constexpr size_t PACKET = 188;
constexpr uint8_t SYNC = 0x47;
constexpr size_t HEADER = 4;
constexpr uint8_t PCR_FLAG = 0x10;
constexpr size_t PCR_FIELD = 6;
// PES start code prefix, stream id and length, then the optional header's
// two flag bytes and its length.
constexpr size_t PES_FIXED = 9;
constexpr size_t TIME_FIELD = 5;

int64_t wrap(int64_t t) {
  t %= TS_TIME_SPAN;
  return t < 0 ? t + TS_TIME_SPAN : t;
}

// A PES timestamp: 4 bits of prefix, then bits 32..30, 29..15 and 14..0,
// each group followed by a marker bit.
int64_t read_time(const uint8_t *p) {
  return (int64_t{p[0] & 0x0E} << 29) | (int64_t{p[1]} << 22) | (int64_t{p[2] & 0xFE} << 14) |
         (int64_t{p[3]} << 7) | (int64_t{p[4]} >> 1);
}

void write_time(uint8_t *p, int64_t t) {
  p[0] = static_cast<uint8_t>((p[0] & 0xF1) | ((t >> 29) & 0x0E));
  p[1] = static_cast<uint8_t>(t >> 22);
  p[2] = static_cast<uint8_t>((p[2] & 0x01) | ((t >> 14) & 0xFE));
  p[3] = static_cast<uint8_t>(t >> 7);
  p[4] = static_cast<uint8_t>((p[4] & 0x01) | ((t << 1) & 0xFE));
}

// A PCR: a 33-bit base, 6 reserved bits and a 9-bit extension.
int64_t read_pcr_base(const uint8_t *p) {
  return (int64_t{p[0]} << 25) | (int64_t{p[1]} << 17) | (int64_t{p[2]} << 9) | (int64_t{p[3]} << 1) |
         (int64_t{p[4]} >> 7);
}

void write_pcr_base(uint8_t *p, int64_t base) {
  p[0] = static_cast<uint8_t>(base >> 25);
  p[1] = static_cast<uint8_t>(base >> 17);
  p[2] = static_cast<uint8_t>(base >> 9);
  p[3] = static_cast<uint8_t>(base >> 1);
  p[4] = static_cast<uint8_t>((p[4] & 0x7F) | ((base & 1) << 7));
}

// Stream ids whose PES packets carry the optional header (with times).
bool has_pes_header(uint8_t id) {
  return id >= 0xBD && id != 0xBE && id != 0xBF && id != 0xF0 && id != 0xF1 && id != 0xF2 && id != 0xF8 &&
         id != 0xFF;
}

// Where a packet's fields lie, as offsets into it (0: absent): its PCR,
// and the PTS and DTS of a PES header that begins in it (with the PES's
// stream id).
struct packet_times_t {
  size_t pcr = 0;
  size_t pts = 0;
  size_t dts = 0;
  uint8_t stream = 0;
};

// False when the packet is not one to look at (not in step with the sync
// byte, or marked damaged).
bool view_packet(const uint8_t *p, packet_times_t *times) {
  *times = packet_times_t{};
  if (p[0] != SYNC || (p[1] & 0x80) != 0)
    return false;
  bool unit_start = (p[1] & 0x40) != 0;
  unsigned control = (p[3] >> 4) & 0x03U;
  size_t at = HEADER;
  if (control == 2 || control == 3) {
    size_t length = p[at];
    if (at + 1 + length > PACKET)
      return false;
    if (length >= 1 + PCR_FIELD && (p[at + 1] & PCR_FLAG) != 0)
      times->pcr = at + 2;
    at += 1 + length;
  }
  if ((control != 1 && control != 3) || !unit_start)
    return true;
  // A PES header at the start of the payload.
  const uint8_t *pes = p + at;
  size_t size = PACKET - at;
  if (size < PES_FIXED || pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || !has_pes_header(pes[3]) ||
      (pes[6] & 0xC0) != 0x80)
    return true;
  unsigned flags = pes[7] >> 6;
  size_t header = pes[8];
  if (PES_FIXED + header > size)
    return true;
  times->stream = pes[3];
  if (flags == 2 && header >= TIME_FIELD) {
    times->pts = at + PES_FIXED;
  } else if (flags == 3 && header >= 2 * TIME_FIELD) {
    times->pts = at + PES_FIXED;
    times->dts = at + PES_FIXED + TIME_FIELD;
  }
  return true;
}

} // namespace

int64_t ts_time_diff(int64_t a, int64_t b) {
  int64_t d = wrap(a - b);
  return d >= TS_TIME_SPAN / 2 ? d - TS_TIME_SPAN : d;
}

int64_t ts_first_video_pts(const uint8_t *data, size_t size) {
  for (size_t at = 0; size - at >= PACKET; at += PACKET) {
    packet_times_t times;
    if (view_packet(data + at, &times) && times.pts != 0 && times.stream >= 0xE0 && times.stream <= 0xEF)
      return read_time(data + at + times.pts);
  }
  return -1;
}

size_t ts_shift_times(uint8_t *data, size_t size, int64_t offset) {
  offset = wrap(offset);
  size_t moved = 0;
  for (size_t at = 0; size - at >= PACKET; at += PACKET) {
    uint8_t *p = data + at;
    packet_times_t times;
    if (!view_packet(p, &times))
      continue;
    if (times.pcr != 0) {
      write_pcr_base(p + times.pcr, wrap(read_pcr_base(p + times.pcr) + offset));
      moved++;
    }
    for (size_t field : {times.pts, times.dts}) {
      if (field != 0) {
        write_time(p + field, wrap(read_time(p + field) + offset));
        moved++;
      }
    }
  }
  return moved;
}
