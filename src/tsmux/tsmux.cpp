#include "tsmux/tsmux.h"

#include <algorithm>
#include <array>

#include "tsmux/aac.h"

namespace {

constexpr uint16_t PID_PAT = 0x0000;
// The layout of the segments written so far, which tools that pick
// streams by PID rely on.
constexpr uint16_t PID_PMT = 0x0020;
constexpr uint16_t PID_VIDEO = 0x0041;
constexpr uint16_t PID_AUDIO = 0x0042;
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

// Not wrapped: the 33 bits are taken where a value is written.
uint64_t to_90khz(uint64_t ns) {
  return ns / 100000 * 9 + (ns % 100000) * 9 / 100000 + TIMESTAMP_OFFSET;
}

// Clock references filled in over a gap longer than this are left out: the
// stream then jumps, as it does at a camera's new timeline.
constexpr uint64_t PCR_FILL_LIMIT = uint64_t{60} * 90000;
// A clock reference this far below the last one starts a new timeline.
constexpr uint64_t PCR_JUMP = uint64_t{2} * 90000;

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

// Whether the stream's next packet is its first of the session (and so
// carries the discontinuity indicator); it no longer is after this call.
bool take_fresh(ts_muxer_t *mux, counter_t counter) {
  bool fresh = mux->fresh[counter];
  mux->fresh[counter] = false;
  return fresh;
}

// The 6 bytes of a clock reference (extension 0).
void pcr_bytes(bytes_t *b, uint64_t pcr_90khz) {
  uint64_t base = pcr_90khz & TIMESTAMP_MASK;
  b->u32(static_cast<uint32_t>(base >> 1));
  b->u8(static_cast<unsigned>((base & 1) << 7) | 0x7E);
  b->u8(0);
}

// A PSI section (PAT or PMT) in one packet of its own.
void write_section(ts_muxer_t *mux, uint16_t pid, counter_t counter, const std::vector<uint8_t> &section,
                   std::vector<uint8_t> *out) {
  size_t start = out->size();
  bool fresh = take_fresh(mux, counter);
  bytes_t b{out};
  b.u8(0x47);
  b.u16(0x4000 | pid); // payload unit start
  b.u8((fresh ? 0x30 : 0x10) | mux->continuity[counter]);
  mux->continuity[counter] = (mux->continuity[counter] + 1) & 0x0F;
  if (fresh) {
    b.u8(1);    // adaptation field length
    b.u8(0x80); // discontinuity indicator
  }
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
// carries the random access flag and the clock reference when asked, and
// the discontinuity indicator when it is the stream's first; the last is
// filled up with adaptation-field stuffing.
void packetize(ts_muxer_t *mux, uint16_t pid, counter_t counter, const std::vector<uint8_t> &pes,
               bool random_access, bool with_pcr, uint64_t pcr_90khz, std::vector<uint8_t> *out) {
  size_t pos = 0;
  bool first = true;
  bool fresh = take_fresh(mux, counter);
  while (pos < pes.size()) {
    size_t left = pes.size() - pos;
    // Adaptation field: the flags (and the clock reference) on the first
    // packet when asked for, stuffing wherever the payload is short.
    std::vector<uint8_t> field; // after its length byte
    bool needs_field = false;
    if (first && (random_access || with_pcr || fresh)) {
      needs_field = true;
      field.push_back(
          static_cast<uint8_t>((fresh ? 0x80 : 0) | (random_access ? 0x40 : 0) | (with_pcr ? 0x10 : 0)));
      if (with_pcr) {
        bytes_t b{&field};
        pcr_bytes(&b, pcr_90khz);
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

// A packet of the video stream with nothing but the clock reference.
void write_pcr_only(ts_muxer_t *mux, uint64_t pcr_90khz, std::vector<uint8_t> *out) {
  size_t start = out->size();
  bool fresh = take_fresh(mux, CC_VIDEO);
  bytes_t b{out};
  b.u8(0x47);
  b.u16(PID_VIDEO);
  // Adaptation field only: the counter is not counted on, the packet
  // repeats the one of the stream's previous packet.
  b.u8(0x20 | ((mux->continuity[CC_VIDEO] + 0x0F) & 0x0F));
  b.u8(183);
  b.u8((fresh ? 0x80 : 0) | 0x10);
  pcr_bytes(&b, pcr_90khz);
  out->resize(start + TS_PACKET_SIZE, 0xFF);
}

// Writes clock references in packets of their own, TS_PCR_INTERVAL apart,
// until the last one is within that interval of until.
void fill_pcr(ts_muxer_t *mux, uint64_t until, std::vector<uint8_t> *out) {
  if (!mux->have_pcr || until <= mux->last_pcr + TS_PCR_INTERVAL)
    return;
  if (until - mux->last_pcr > PCR_FILL_LIMIT)
    return;
  while (until > mux->last_pcr + TS_PCR_INTERVAL) {
    mux->last_pcr += TS_PCR_INTERVAL;
    write_pcr_only(mux, mux->last_pcr, out);
  }
}

// The clock reference for data decoded at dts: PCR_LEAD before it.
uint64_t pcr_for(uint64_t dts) {
  return dts > PCR_LEAD ? dts - PCR_LEAD : 0;
}

// A NAL unit of a byte stream: where its start code begins and where the
// unit itself (its header byte) begins.
struct nal_t {
  size_t code;
  size_t start;
};

// The NAL units of an access unit up to its first slice (types 1 to 5).
std::vector<nal_t> leading_nals(const uint8_t *data, size_t size) {
  std::vector<nal_t> nals;
  for (size_t i = 0; i + 3 < size; i++) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1)
      continue;
    size_t code = i > 0 && data[i - 1] == 0 ? i - 1 : i;
    nals.push_back({code, i + 3});
    unsigned type = data[i + 3] & 0x1FU;
    if (type >= 1 && type <= 5)
      break;
    i += 2;
  }
  return nals;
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

void ts_new_timeline(ts_muxer_t *mux) {
  std::fill(std::begin(mux->fresh), std::end(mux->fresh), true);
  mux->have_pcr = false;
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

void ts_write_video(ts_muxer_t *mux, const uint8_t *data, size_t size, uint64_t pts_ns, int64_t dts_ns,
                    bool key, std::vector<uint8_t> *out) {
  uint64_t pts = to_90khz(pts_ns);
  // The offset makes a second before zero representable: the same as
  // to_90khz, for the time a second later.
  constexpr int64_t SECOND = 1000000000;
  uint64_t dts =
      to_90khz(static_cast<uint64_t>(std::max<int64_t>(dts_ns, -SECOND) + SECOND)) - TIMESTAMP_OFFSET;
  static const uint8_t delimiter[] = {0, 0, 0, 1, 9, 0xF0};
  // The unit's own delimiter, where it has one ahead of its first slice.
  std::vector<nal_t> nals = leading_nals(data, size);
  size_t own = nals.size();
  for (size_t i = 0; i < nals.size(); i++) {
    if ((data[nals[i].start] & 0x1F) == 9) {
      own = i;
      break;
    }
  }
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
  if (own == nals.size()) {
    pes.insert(pes.end(), std::begin(delimiter), std::end(delimiter));
    pes.insert(pes.end(), data, data + size);
  } else {
    // The delimiter goes first, the units before it follow it.
    size_t from = nals[own].code;
    size_t to = own + 1 < nals.size() ? nals[own + 1].code : size;
    pes.insert(pes.end(), data + from, data + to);
    pes.insert(pes.end(), data, data + from);
    pes.insert(pes.end(), data + to, data + size);
  }
  uint64_t pcr = pcr_for(dts);
  fill_pcr(mux, pcr, out);
  // Never back, unless the frames' timeline itself went back (a camera's
  // new timeline within the session): then the packet says so.
  if (mux->have_pcr && pcr < mux->last_pcr) {
    if (pcr + PCR_JUMP >= mux->last_pcr)
      pcr = mux->last_pcr;
    else
      mux->fresh[CC_VIDEO] = true;
  }
  mux->have_pcr = true;
  mux->last_pcr = pcr;
  packetize(mux, PID_VIDEO, CC_VIDEO, pes, key, true, pcr, out);
}

bool ts_write_audio(ts_muxer_t *mux, const uint8_t *data, size_t size, uint64_t pts_ns,
                    std::vector<uint8_t> *out) {
  if (!aac_adts_valid(data, size))
    return false;
  uint64_t pts = to_90khz(pts_ns);
  // The clock reference follows the video alone: audio that comes ahead
  // of late video must not take it past a frame still to be written.
  std::vector<uint8_t> pes;
  pes.reserve(size + 16);
  bytes_t b{&pes};
  size_t length = 3 + 5 + size;
  begin_pes(&b, STREAM_ID_AUDIO, length <= 0xFFFF ? static_cast<unsigned>(length) : 0);
  b.u8(0x80);
  b.u8(5);
  b.timestamp(2, pts);
  pes.insert(pes.end(), data, data + size);
  packetize(mux, PID_AUDIO, CC_AUDIO, pes, false, false, 0, out);
  return true;
}
