// Moving the timestamps of a transport stream in place: which fields move,
// which packets are left alone, and wrapping at 33 bits.
#include <gtest/gtest.h>

#include <vector>

#include "retention/retime.h"

namespace {

using packet_t = std::vector<uint8_t>;

// Spreads a 33-bit time over five bytes: the prefix in the top four bits, then time bits 32 to 30,
// 29 to 22, 21 to 15, 14 to 7 and 6 to 0, with a marker bit of 1 closing the first, third and
// fifth byte. 900000 with prefix 2 becomes 21 00 37 77 41 in hex.
void put_time(uint8_t *p, uint8_t prefix, int64_t t) {
  p[0] = static_cast<uint8_t>((prefix << 4) | ((t >> 29) & 0x0E) | 1);
  p[1] = static_cast<uint8_t>(t >> 22);
  p[2] = static_cast<uint8_t>(((t >> 14) & 0xFE) | 1);
  p[3] = static_cast<uint8_t>(t >> 7);
  p[4] = static_cast<uint8_t>(((t << 1) & 0xFE) | 1);
}

// Undoes put_time. The masks drop the prefix and marker bits without checking them, so a test that
// cares about those has to compare them itself.
int64_t get_time(const uint8_t *p) {
  return (int64_t{p[0] & 0x0E} << 29) | (int64_t{p[1]} << 22) | (int64_t{p[2] & 0xFE} << 14) |
         (int64_t{p[3]} << 7) | (int64_t{p[4]} >> 1);
}

// Four bytes hold the upper 32 bits of the PCR base and the top bit of the fifth holds its lowest.
// The rest of that byte is shifted out, as it is not part of the base.
int64_t get_pcr(const uint8_t *p) {
  return (int64_t{p[0]} << 25) | (int64_t{p[1]} << 17) | (int64_t{p[2]} << 9) | (int64_t{p[3]} << 1) |
         (int64_t{p[4]} >> 7);
}

// A packet of PID 0x41: with pcr >= 0 an adaptation field carrying it
// (extension 299); with stream != 0 a PES header of that stream id with pts
// (and dts where >= 0) at the payload's start.
packet_t make_packet(int64_t pcr, uint8_t stream, int64_t pts, int64_t dts) {
  packet_t p(188, 0xFF);
  p[0] = 0x47;
  // 0x40 is the payload unit start flag, set only when a PES header follows.
  p[1] = static_cast<uint8_t>((stream != 0 ? 0x40 : 0) | 0x00);
  p[2] = 0x41;
  size_t at = 4;
  if (pcr >= 0) {
    p[3] = 0x30;
    // The length counts the flags byte and six PCR bytes but not itself, so the payload starts at
    // 4 + 1 + 7 = 12.
    p[4] = 7;
    p[5] = 0x10;
    p[6] = static_cast<uint8_t>(pcr >> 25);
    p[7] = static_cast<uint8_t>(pcr >> 17);
    p[8] = static_cast<uint8_t>(pcr >> 9);
    p[9] = static_cast<uint8_t>(pcr >> 1);
    p[10] = static_cast<uint8_t>(((pcr & 1) << 7) | 0x7E | 1);
    p[11] = 0x2B; // extension 299 with the low bit above
    at = 12;
  } else {
    p[3] = 0x10;
  }
  if (stream != 0) {
    uint8_t *pes = p.data() + at;
    pes[0] = 0;
    pes[1] = 0;
    pes[2] = 1;
    pes[3] = stream;
    pes[4] = 0;
    pes[5] = 0;
    pes[6] = 0x80;
    // These flags, the header length below and the PTS prefix must agree: 0xC0, 10 and 3 with a
    // DTS, 0x80, 5 and 2 without.
    pes[7] = dts >= 0 ? 0xC0 : 0x80;
    pes[8] = dts >= 0 ? 10 : 5;
    put_time(pes + 9, dts >= 0 ? 3 : 2, pts);
    if (dts >= 0)
      put_time(pes + 14, 1, dts);
  }
  return p;
}

TEST(RetimeTest, MovesEveryTimestampAndLeavesWhatItCannotRead) {
  // Times are taken modulo this span: WRAP - 10 moved by 100 gives 90, and 10 moved by -100 gives
  // WRAP - 90.
  constexpr int64_t WRAP = TS_TIME_SPAN;
  const struct {
    const char *name;
    packet_t packet;
    int64_t offset;
    // Counts fields, not packets: one packet with PCR, PTS and DTS gives 3.
    size_t moved;
    size_t pcr_at, pts_at, dts_at; // offsets of the fields to check (0: none)
    int64_t pcr, pts, dts;         // expected after the move
  } cases[] = {
      {"video PTS", make_packet(-1, 0xE0, 900000, -1), 9000, 1, 0, 13, 0, 0, 909000, 0},
      {"video PTS and DTS", make_packet(-1, 0xE0, 900000, 896400), 9000, 2, 0, 13, 18, 0, 909000, 905400},
      {"PCR and PES", make_packet(890000, 0xE0, 900000, -1), -90000, 2, 6, 21, 0, 800000, 810000, 0},
      {"audio PES", make_packet(-1, 0xC0, 100, -1), 50, 1, 0, 13, 0, 0, 150, 0},
      {"past 2^33", make_packet(WRAP - 10, 0xE0, WRAP - 5, WRAP - 7), 100, 3, 6, 21, 26, 90, 95, 93},
      {"before 0", make_packet(-1, 0xE0, 10, -1), -100, 1, 0, 13, 0, 0, WRAP - 90, 0},
      {"no PES: a table", make_packet(-1, 0, 0, -1), 9000, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    packet_t p = c.packet;
    EXPECT_EQ(ts_shift_times(p.data(), p.size(), c.offset), c.moved);
    if (c.pcr_at != 0) {
      EXPECT_EQ(get_pcr(p.data() + c.pcr_at), c.pcr);
      EXPECT_EQ(p[c.pcr_at + 5], c.packet[c.pcr_at + 5]) << "the extension stays";
      EXPECT_EQ(p[c.pcr_at + 4] & 0x7F, c.packet[c.pcr_at + 4] & 0x7F);
    }
    if (c.pts_at != 0) {
      EXPECT_EQ(get_time(p.data() + c.pts_at), c.pts);
      EXPECT_EQ(p[c.pts_at] & 0xF1, c.packet[c.pts_at] & 0xF1) << "prefix and marker stay";
    }
    if (c.dts_at != 0) {
      EXPECT_EQ(get_time(p.data() + c.dts_at), c.dts);
    }
    // Moved back, the packet is what it was.
    ts_shift_times(p.data(), p.size(), -c.offset);
    // Comparing all 188 bytes also covers those that the field checks above pass over.
    EXPECT_EQ(p, c.packet);
  }
}

TEST(RetimeTest, PacketsThatDoNotHoldWhatTheySayAreLeftAlone) {
  const struct {
    const char *name;
    // The PES header starts at 12 here, so 18 is its byte with the marker bits and 20 its header
    // length. The lengths fail by arithmetic: 4 + 1 + 184 = 189 and 12 + 9 + 200 = 221 both exceed
    // 188, and 4 is one byte less than a PTS takes.
    size_t at;
    uint8_t value;
  } cases[] = {
      {"out of step", 0, 0x46},
      {"marked damaged", 1, 0xC0},
      {"adaptation field past the packet", 4, 184},
      {"PES header past the packet", 20, 200},
      {"PES without its marker bits", 18, 0x00},
      {"PTS flag without room for it", 20, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    packet_t p = make_packet(890000, 0xE0, 900000, -1);
    p[c.at] = c.value;
    packet_t before = p;
    size_t moved = ts_shift_times(p.data(), p.size(), 9000);
    // The PCR before a bad PES header still moves.
    if (c.at >= 12) {
      // Offsets from 12 on damage only the payload, so the PCR alone is moved and counted.
      EXPECT_EQ(moved, 1u);
      EXPECT_EQ(get_pcr(p.data() + 6), 899000);
      EXPECT_TRUE(std::equal(p.begin() + 12, p.end(), before.begin() + 12));
    } else {
      EXPECT_EQ(moved, 0u);
      EXPECT_EQ(p, before);
    }
  }
  // A packet cut short at the end of the data is left as it is.
  packet_t two = make_packet(-1, 0xE0, 900000, -1);
  packet_t cut = make_packet(-1, 0xE0, 900000, -1);
  // These 100 bytes hold the second packet's whole PTS, at 13 to 17, so it is the packet's short
  // length that must keep it from being moved.
  two.insert(two.end(), cut.begin(), cut.begin() + 100);
  packet_t before = two;
  EXPECT_EQ(ts_shift_times(two.data(), two.size(), 9000), 1u);
  EXPECT_TRUE(std::equal(two.begin() + 188, two.end(), before.begin() + 188));
}

TEST(RetimeTest, TheFirstVideoTimeAndWrappedDifferences) {
  packet_t data = make_packet(-1, 0, 0, -1);
  packet_t audio = make_packet(-1, 0xC0, 500, -1);
  packet_t video = make_packet(-1, 0xE0, 900000, 896400);
  EXPECT_EQ(ts_first_video_pts(data.data(), data.size()), -1);
  data.insert(data.end(), audio.begin(), audio.end());
  EXPECT_EQ(ts_first_video_pts(data.data(), data.size()), -1);
  data.insert(data.end(), video.begin(), video.end());
  // The PTS is wanted, not the DTS of 896400 in the same header.
  EXPECT_EQ(ts_first_video_pts(data.data(), data.size()), 900000);
  EXPECT_EQ(ts_first_video_pts(data.data(), data.size() - 1), -1) << "the video packet is cut short";
  // The plain difference is 10 - TS_TIME_SPAN; the shorter way round the wrap is 10.
  EXPECT_EQ(ts_time_diff(5, TS_TIME_SPAN - 5), 10);
  EXPECT_EQ(ts_time_diff(TS_TIME_SPAN - 5, 5), -10);
  EXPECT_EQ(ts_time_diff(900000, 0), 900000);
}

} // namespace
