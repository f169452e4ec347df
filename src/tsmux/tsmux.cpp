#include "tsmux/tsmux.h"

#include <array>

namespace {

constexpr uint16_t PID_PAT = 0x0000;
constexpr uint16_t PID_PMT = 0x1000;
constexpr uint16_t PID_VIDEO = 0x0100;
constexpr uint16_t PID_AUDIO = 0x0101;
constexpr uint8_t STREAM_TYPE_H264 = 0x1B;
constexpr uint8_t STREAM_TYPE_AAC_ADTS = 0x0F;
constexpr uint8_t STREAM_ID_VIDEO = 0xE0;
constexpr uint8_t STREAM_ID_AUDIO = 0xC0;
constexpr uint16_t PROGRAM = 1;

enum counter_t { CC_PAT = 0, CC_PMT = 1, CC_VIDEO = 2, CC_AUDIO = 3 };

// Timestamps are carried one second late, and the clock reference runs this
// far ahead of the decoding time.
constexpr uint64_t TIMESTAMP_OFFSET = 90000;
constexpr uint64_t PCR_LEAD = 9000; // 100 ms at 90 kHz
constexpr uint64_t TIMESTAMP_MASK = (uint64_t{1} << 33) - 1;

uint64_t to_90khz(uint64_t ns) {
  return (ns / 100000 * 9 + (ns % 100000) * 9 / 100000 + TIMESTAMP_OFFSET) & TIMESTAMP_MASK;
}

// A byte sink with the few encodings the format needs.
struct bytes_t {
  std::vector<uint8_t> *out;
  void u8(unsigned value) { out->push_back(static_cast<uint8_t>(value & 0xFF)); }
  void u16(unsigned value) {
    u8(value >> 8);
    u8(value);
  }
  void u32(uint32_t value) {
    u16(value >> 16);
    u16(value & 0xFFFF);
  }
  // A PES timestamp: 4-bit prefix, 33 bits with marker bits.
  void timestamp(unsigned prefix, uint64_t ts) {
    u8((prefix << 4) | static_cast<unsigned>((ts >> 29) & 0x0E) | 1);
    u8(static_cast<unsigned>(ts >> 22));
    u8(static_cast<unsigned>((ts >> 14) & 0xFE) | 1);
    u8(static_cast<unsigned>(ts >> 7));
    u8(static_cast<unsigned>((ts << 1) & 0xFE) | 1);
  }
};

// The start of a PES packet: its start code, stream id and length (0:
// unbounded), and the flags byte before the header's own flags.
void begin_pes(bytes_t *b, uint8_t stream_id, unsigned length) {
  b->u8(0);
  b->u8(0);
  b->u8(1);
  b->u8(stream_id);
  b->u16(length);
  b->u8(0x80);
}

// A PSI section (PAT or PMT) in one packet of its own.
void write_section(ts_muxer_t *mux, uint16_t pid, counter_t counter, const std::vector<uint8_t> &section,
                   std::vector<uint8_t> *out) {
  size_t start = out->size();
  bytes_t b{out};
  b.u8(0x47);
  b.u16(0x4000 | pid); // payload unit start
  b.u8(0x10 | mux->continuity[counter]);
  mux->continuity[counter] = (mux->continuity[counter] + 1) & 0x0F;
  b.u8(0); // pointer field
  out->insert(out->end(), section.begin(), section.end());
  out->resize(start + TS_PACKET_SIZE, 0xFF);
}

// Ends a section: its length (from after the length field, CRC included)
// and its CRC.
void finish_section(std::vector<uint8_t> *section) {
  size_t length = section->size() - 3 + 4;
  (*section)[1] = static_cast<uint8_t>(0xB0 | (length >> 8));
  (*section)[2] = static_cast<uint8_t>(length & 0xFF);
  bytes_t{section}.u32(ts_crc32(section->data(), section->size()));
}

// Cuts a PES packet into transport packets of a stream. The first packet
// carries the random access flag and the clock reference when asked;
// the last is filled up with adaptation-field stuffing.
void packetize(ts_muxer_t *mux, uint16_t pid, counter_t counter, const std::vector<uint8_t> &pes,
               bool random_access, bool with_pcr, uint64_t pcr_90khz, std::vector<uint8_t> *out) {
  size_t pos = 0;
  bool first = true;
  while (pos < pes.size()) {
    size_t left = pes.size() - pos;
    // Adaptation field: the flags (and the clock reference) on the first
    // packet when asked for, stuffing wherever the payload is short.
    std::vector<uint8_t> field; // after its length byte
    bool needs_field = false;
    if (first && (random_access || with_pcr)) {
      needs_field = true;
      field.push_back(static_cast<uint8_t>((random_access ? 0x40 : 0) | (with_pcr ? 0x10 : 0)));
      if (with_pcr) {
        uint64_t base = pcr_90khz & TIMESTAMP_MASK;
        bytes_t b{&field};
        b.u32(static_cast<uint32_t>(base >> 1));
        b.u8(static_cast<unsigned>((base & 1) << 7) | 0x7E);
        b.u8(0);
      }
    }
    size_t room = 184 - (needs_field ? 1 + field.size() : 0);
    if (left < room) {
      // Stuffing: the field grows by what the payload leaves empty.
      size_t missing = room - left;
      if (!needs_field) {
        needs_field = true;
        missing -= 1; // the length byte itself
        if (missing > 0)
          field.push_back(0x00); // no flags
        missing = missing > 0 ? missing - 1 : 0;
      }
      field.insert(field.end(), missing, 0xFF);
      room = left;
    }
    bytes_t b{out};
    b.u8(0x47);
    b.u16((first ? 0x4000 : 0) | pid);
    b.u8((needs_field ? 0x30 : 0x10) | mux->continuity[counter]);
    mux->continuity[counter] = (mux->continuity[counter] + 1) & 0x0F;
    if (needs_field) {
      b.u8(static_cast<unsigned>(field.size()));
      out->insert(out->end(), field.begin(), field.end());
    }
    out->insert(out->end(), pes.begin() + static_cast<std::ptrdiff_t>(pos),
                pes.begin() + static_cast<std::ptrdiff_t>(pos + room));
    pos += room;
    first = false;
  }
}

// Whether an access unit begins with an access unit delimiter (NAL type 9).
bool starts_with_delimiter(const uint8_t *data, size_t size) {
  size_t i = 0;
  while (i < size && i < 4 && data[i] == 0)
    i++;
  return i >= 2 && i + 1 < size && data[i] == 1 && (data[i + 1] & 0x1F) == 9;
}

} // namespace

uint32_t ts_crc32(const uint8_t *data, size_t size) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i << 24;
      for (int bit = 0; bit < 8; bit++)
        c = (c & 0x80000000U) != 0 ? (c << 1) ^ 0x04C11DB7U : c << 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFU;
  for (size_t i = 0; i < size; i++)
    crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

void ts_write_tables(ts_muxer_t *mux, std::vector<uint8_t> *out) {
  std::vector<uint8_t> pat;
  bytes_t p{&pat};
  p.u8(0x00); // table id
  p.u16(0);   // length, set by finish_section
  p.u16(1);   // transport stream id
  p.u8(0xC1); // version 0, current
  p.u8(0);    // section number
  p.u8(0);    // last section number
  p.u16(PROGRAM);
  p.u16(0xE000 | PID_PMT);
  finish_section(&pat);
  write_section(mux, PID_PAT, CC_PAT, pat, out);

  std::vector<uint8_t> pmt;
  bytes_t m{&pmt};
  m.u8(0x02);
  m.u16(0);
  m.u16(PROGRAM);
  m.u8(0xC1);
  m.u8(0);
  m.u8(0);
  m.u16(0xE000 | PID_VIDEO); // the clock reference rides on the video
  m.u16(0xF000);             // no program descriptors
  m.u8(STREAM_TYPE_H264);
  m.u16(0xE000 | PID_VIDEO);
  m.u16(0xF000);
  if (mux->audio) {
    m.u8(STREAM_TYPE_AAC_ADTS);
    m.u16(0xE000 | PID_AUDIO);
    m.u16(0xF000);
  }
  finish_section(&pmt);
  write_section(mux, PID_PMT, CC_PMT, pmt, out);
}

void ts_write_video(ts_muxer_t *mux, const uint8_t *data, size_t size, uint64_t pts_ns, uint64_t dts_ns,
                    bool key, std::vector<uint8_t> *out) {
  uint64_t pts = to_90khz(pts_ns);
  uint64_t dts = to_90khz(dts_ns);
  static const uint8_t delimiter[] = {0, 0, 0, 1, 9, 0xF0};
  bool add_delimiter = !starts_with_delimiter(data, size);
  std::vector<uint8_t> pes;
  pes.reserve(size + 32);
  bytes_t b{&pes};
  begin_pes(&b, STREAM_ID_VIDEO, 0); // unbounded: video packets may exceed 64 KiB
  if (dts != pts) {
    b.u8(0xC0);
    b.u8(10);
    b.timestamp(3, pts);
    b.timestamp(1, dts);
  } else {
    b.u8(0x80);
    b.u8(5);
    b.timestamp(2, pts);
  }
  if (add_delimiter)
    pes.insert(pes.end(), std::begin(delimiter), std::end(delimiter));
  pes.insert(pes.end(), data, data + size);
  uint64_t pcr = (dts + TIMESTAMP_MASK + 1 - PCR_LEAD) & TIMESTAMP_MASK;
  packetize(mux, PID_VIDEO, CC_VIDEO, pes, key, true, pcr, out);
}

void ts_write_audio(ts_muxer_t *mux, const uint8_t *data, size_t size, uint64_t pts_ns,
                    std::vector<uint8_t> *out) {
  std::vector<uint8_t> pes;
  pes.reserve(size + 16);
  bytes_t b{&pes};
  size_t length = 3 + 5 + size;
  begin_pes(&b, STREAM_ID_AUDIO, length <= 0xFFFF ? static_cast<unsigned>(length) : 0);
  b.u8(0x80);
  b.u8(5);
  b.timestamp(2, to_90khz(pts_ns));
  pes.insert(pes.end(), data, data + size);
  packetize(mux, PID_AUDIO, CC_AUDIO, pes, false, false, 0, out);
}
