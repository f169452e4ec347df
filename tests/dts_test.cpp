// Decoding times for H.264 frames that come with presentation times only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tsmux/dts.h"

namespace {

constexpr int64_t FRAME = 40 * 1000 * 1000; // ns, 25 fps

std::vector<uint8_t> from_hex(const std::string &hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Sequence parameter sets as x264 writes them: High profile with two
// B-frames (its VUI gives a reorder depth of 2 and 25 fps), and Baseline.
const std::string HIGH_SPS = "67640014acd94141fb016a0c0c0d4a000003000200000300651e28532c";
const std::string BASELINE_SPS = "6742c015da0507ec05a8303035280000030008000003019478b175";

// Writes bits MSB first, with Exp-Golomb codes, into an SPS.
struct sps_writer_t {
  std::vector<uint8_t> bytes = {0x67};
  int used = 8;
  void bit(unsigned b) {
    if (used == 8) {
      bytes.push_back(0);
      used = 0;
    }
    bytes.back() = static_cast<uint8_t>(bytes.back() | (b << (7 - used)));
    used++;
  }
  void u(unsigned value, int n) {
    for (int i = n - 1; i >= 0; i--)
      bit((value >> i) & 1);
  }
  void ue(unsigned value) {
    unsigned code = value + 1;
    int length = 0;
    while ((code >> length) > 1)
      length++;
    u(0, length);
    u(code, length + 1);
  }
};

// A Main profile SPS without VUI, with the given picture order type.
std::vector<uint8_t> main_sps(unsigned poc_type) {
  sps_writer_t w;
  w.u(77, 8);
  w.u(0, 8);
  w.u(30, 8);
  w.ue(0); // id
  w.ue(0); // log2_max_frame_num_minus4
  w.ue(poc_type);
  if (poc_type == 0)
    w.ue(2);
  w.ue(2); // refs
  w.u(0, 1);
  w.ue(39);  // 640
  w.ue(22);  // 368
  w.u(1, 1); // frame_mbs_only
  w.u(1, 1);
  w.u(0, 1); // cropping
  w.u(0, 1); // VUI
  w.u(1, 1); // stop bit
  return w.bytes;
}

TEST(DtsClock, ParameterSetsTellTheReorderDepth) {
  const std::tuple<const char *, std::vector<uint8_t>, int, uint64_t> cases[] = {
      {"High with B-frames", from_hex(HIGH_SPS), 2, 40000000},
      {"Baseline", from_hex(BASELINE_SPS), 0, 40000000},
      {"Main, no VUI", main_sps(0), -1, 0},
      {"Main, picture order type 2", main_sps(2), 0, 0},
  };
  for (const auto &[name, sps, depth, frame_ns] : cases) {
    int got = -5;
    uint64_t ns = 1;
    EXPECT_TRUE(h264_sps_reorder(sps.data(), sps.size(), &got, &ns)) << name;
    EXPECT_EQ(got, depth) << name;
    EXPECT_EQ(ns, frame_ns) << name;
  }
  std::vector<uint8_t> cut = from_hex(HIGH_SPS);
  cut.resize(5);
  int depth = 0;
  uint64_t ns = 0;
  EXPECT_FALSE(h264_sps_reorder(cut.data(), cut.size(), &depth, &ns));
}

// A Main profile SPS of a picture in macroblocks (height in map units:
// fields where frames are coded as two), cropped at the bottom.
std::vector<uint8_t> sized_sps(unsigned width_mbs, unsigned height_units, bool frames, unsigned crop_bottom) {
  sps_writer_t w;
  w.u(77, 8);
  w.u(0, 8);
  w.u(40, 8);
  w.ue(0);
  w.ue(0);
  w.ue(2); // picture order type 2
  w.ue(1);
  w.u(0, 1);
  w.ue(width_mbs - 1);
  w.ue(height_units - 1);
  w.u(frames ? 1 : 0, 1);
  if (!frames)
    w.u(0, 1); // no adaptive frame/field
  w.u(1, 1);
  w.u(crop_bottom > 0 ? 1 : 0, 1);
  if (crop_bottom > 0) {
    w.ue(0);
    w.ue(0);
    w.ue(0);
    w.ue(crop_bottom);
  }
  w.u(0, 1); // VUI
  w.u(1, 1);
  return w.bytes;
}

TEST(DtsClock, ParameterSetsTellThePictureSize) {
  const std::tuple<const char *, std::vector<uint8_t>, int, int> cases[] = {
      {"x264's High, 25 fps", from_hex(HIGH_SPS), 320, 240},
      {"1080 lines cropped from 1088", sized_sps(120, 68, true, 4), 1920, 1080},
      {"1080 interlaced, cropped in field rows", sized_sps(120, 34, false, 2), 1920, 1080},
      {"no cropping", sized_sps(40, 30, true, 0), 640, 480},
  };
  for (const auto &[name, nal, width, height] : cases) {
    h264_sps_t sps;
    EXPECT_TRUE(h264_sps_read(nal.data(), nal.size(), &sps)) << name;
    EXPECT_EQ(sps.width, width) << name;
    EXPECT_EQ(sps.height, height) << name;
  }
}

// A key frame in byte-stream form with the given SPS, or a frame without.
std::vector<uint8_t> frame(const std::vector<uint8_t> &sps) {
  if (sps.empty())
    return {0, 0, 0, 1, 0x41, 0x9A, 0x02};
  std::string hex = "00000001";
  for (uint8_t b : sps) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return from_hex(hex + "0000000168ce3c8000000001658884");
}

struct order_case_t {
  const char *name;
  std::vector<uint8_t> sps; // in the first frame
  int64_t first;            // presentation time of the first frame, ns
  std::vector<int> pts;     // in frames, in decoding order
  std::vector<int64_t> dts; // expected, in frames relative to first (empty: not checked)
  int late_from;            // from this frame on every dts <= pts
};

// x264's order for two B-frames with a pyramid (its own decoding times are
// the ones expected, two frames before the first presentation).
const std::vector<int> PYRAMID = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 12, 10, 11};

TEST(DtsClock, DecodingTimesIncreaseAndPrecedePresentation) {
  std::vector<int> lost = PYRAMID;
  lost.erase(lost.begin() + 5); // a B-frame lost
  std::vector<int> plain;
  for (int i = 0; i < 12; i++)
    plain.push_back(i);
  const order_case_t cases[] = {
      {"no B-frames", from_hex(BASELINE_SPS), 5 * FRAME, plain, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0},
      {"no B-frames, no VUI", main_sps(0), 5 * FRAME, plain, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0},
      {"B-frames, depth from the SPS",
       from_hex(HIGH_SPS),
       5 * FRAME,
       PYRAMID,
       {-2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       0},
      {"B-frames from the session's first instant",
       from_hex(HIGH_SPS),
       0,
       PYRAMID,
       {-2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       0},
      {"B-frames, a frame lost", from_hex(HIGH_SPS), 5 * FRAME, lost, {}, 0},
      // Without a depth in the stream it is learnt at the first B-frame;
      // from the next frame shown after the last given decoding time on
      // the times are right again.
      {"B-frames, depth observed", main_sps(0), 5 * FRAME, PYRAMID, {}, 5},
  };
  for (const auto &c : cases) {
    dts_clock_t clock;
    int64_t previous = 0;
    for (size_t i = 0; i < c.pts.size(); i++) {
      std::vector<uint8_t> unit = frame(i == 0 ? c.sps : std::vector<uint8_t>{});
      int64_t pts = c.first + c.pts[i] * FRAME;
      int64_t dts = dts_next(&clock, static_cast<uint64_t>(pts), 0, unit.data(), unit.size());
      if (i > 0) {
        EXPECT_GT(dts, previous) << c.name << " frame " << i;
      }
      if (static_cast<int>(i) >= c.late_from) {
        EXPECT_LE(dts, pts) << c.name << " frame " << i;
      }
      EXPECT_GE(dts, -DTS_EARLIEST_NS) << c.name << " frame " << i;
      if (!c.dts.empty()) {
        EXPECT_EQ(dts, c.first + c.dts[i] * FRAME) << c.name << " frame " << i;
      }
      previous = dts;
    }
  }
}

// Learnt depth: one frame with a wrong order, the stream's depth found.
TEST(DtsClock, DepthIsLearntFromTheStream) {
  dts_clock_t clock;
  std::vector<uint8_t> unit = frame({});
  for (int repeat = 0; repeat < 3; repeat++)
    for (int p : PYRAMID)
      dts_next(&clock, static_cast<uint64_t>((repeat * 13 + p + 10) * FRAME), 0, unit.data(), unit.size());
  EXPECT_EQ(clock.depth, 1);
  EXPECT_EQ(clock.reordered, 1u);
}

// A timeline that jumps back (a camera's encoder restarted within the
// session, or a timeline placed again) starts the clock again instead of
// piling up a reorder depth or writing decoding times after the frames'
// presentation: by seconds or by less than one, with a depth stated or not.
TEST(DtsClock, ATimelineJumpingBackStartsAgain) {
  struct jump_case_t {
    const char *name;
    std::vector<uint8_t> sps;
    int back; // frames
  };
  const jump_case_t cases[] = {
      {"3.6 s back, depth stated", from_hex(BASELINE_SPS), 90},
      {"0.92 s back, depth stated", from_hex(BASELINE_SPS), 23},
      {"0.2 s back, depth stated", from_hex(BASELINE_SPS), 5},
      {"0.92 s back, no depth stated", main_sps(0), 23},
  };
  for (const jump_case_t &c : cases) {
    dts_clock_t clock;
    std::vector<uint8_t> unit = frame(c.sps);
    for (int i = 0; i < 10; i++)
      dts_next(&clock, static_cast<uint64_t>((100 + i) * FRAME), 0, unit.data(), unit.size());
    EXPECT_TRUE(dts_jumps_back(&clock, static_cast<uint64_t>((110 - c.back) * FRAME))) << c.name;
    for (int i = 0; i < 10; i++) {
      int64_t pts = (110 - c.back + i) * FRAME;
      EXPECT_EQ(dts_next(&clock, static_cast<uint64_t>(pts), 0, unit.data(), unit.size()), pts)
          << c.name << " frame " << i;
    }
    EXPECT_EQ(clock.depth, 0) << c.name;
  }
}

} // namespace
