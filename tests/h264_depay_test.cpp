// H.264 out of RTP: access units put together from every packing taken,
// and what a loss leaves of them handed on.
#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rtp/h264_depay.h"
#include "rtp_build.h"

namespace {

using bytes_t = std::vector<uint8_t>;

// The first byte of each sample is the NAL unit header. fu_a() splits it, so a sample must have at
// least that byte and one more.
const bytes_t SPS = {0x67, 0x42, 0xC0, 0x1E, 0x95, 0xA0, 0x50, 0x17, 0xFC};
const bytes_t PPS = {0x68, 0xCE, 0x3C, 0x80};
const bytes_t AUD = {0x09, 0xF0};
const bytes_t SEI = {0x06, 0x05, 0x01, 0x00, 0x80};
// Slices: first_mb_in_slice 0 where the second byte's top bit is set.
const bytes_t IDR = {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
// The second byte, 0x44, has its top bit clear, so this is a later slice of a picture. It can
// follow IDR in a frame, or stand alone where the first slice is lost.
const bytes_t IDR_SECOND = {0x65, 0x44, 0x84, 0x00, 0x21, 0x22};
const bytes_t P = {0x41, 0x9A, 0x22, 0x11, 0x05};
const bytes_t B = {0x01, 0x9E, 0x44, 0x55, 0x66}; // nal_ref_idc 0

// The form expected from the depacketizer: a four-byte start code before every NAL unit, in the
// order given. An empty list gives an empty result.
bytes_t annexb(const std::vector<bytes_t> &nals) {
  bytes_t out;
  for (const bytes_t &n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

bytes_t stap_a(const std::vector<bytes_t> &nals) {
  bytes_t out = {0x78}; // NRI 3, type 24
  for (const bytes_t &n : nals) {
    // The length goes in front of each unit as 16 bits, high byte first, so the 9-byte SPS is
    // preceded by 0x00 0x09. The length doesn't cover these two bytes themselves.
    out.push_back(static_cast<uint8_t>(n.size() >> 8));
    out.push_back(static_cast<uint8_t>(n.size()));
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// The NAL unit cut in count FU-A fragments.
std::vector<bytes_t> fu_a(const bytes_t &nal, size_t count) {
  std::vector<bytes_t> out;
  // The header byte isn't sent as payload. Its bits travel in the two bytes put before each
  // fragment, and the receiver rebuilds it from them.
  const size_t body = nal.size() - 1;
  // Rounded up, so that count fragments cover the whole body. IDR has 12 bytes and so a body of
  // 11; in 3 fragments the step is (11 + 2) / 3 = 4, and the fragments carry 4, 4 and 3 bytes.
  const size_t step = (body + count - 1) / count;
  for (size_t i = 0; i < count; i++) {
    // Starts at 1 to pass over the header. The last start must not lie beyond the end of nal, so
    // count has to stay small beside the body.
    const size_t from = 1 + i * step;
    const size_t to = std::min(nal.size(), from + step);
    // The first byte keeps the top three bits of the header and takes type 28. The second has 0x80
    // on the first fragment, 0x40 on the last, and the original type in the low five bits. For P
    // (0x41) in three fragments the pairs are 5C 81, 5C 01 and 5C 41.
    bytes_t f = {static_cast<uint8_t>((nal[0] & 0xE0) | 28),
                 static_cast<uint8_t>((i == 0 ? 0x80 : 0) | (i + 1 == count ? 0x40 : 0) | (nal[0] & 0x1F))};
    f.insert(f.end(), nal.begin() + static_cast<std::ptrdiff_t>(from),
             nal.begin() + static_cast<std::ptrdiff_t>(to));
    out.push_back(f);
  }
  return out;
}

// Feeds packets as the window releases them, numbered from 1.
struct feeder_t {
  h264_depay_t depay;
  // Gathers the access units of every send(), so a test can check both what came out and after
  // which packet.
  std::vector<h264_access_unit_t> out;
  uint16_t seq = 1;
  // Packets lost since the last one sent; reported with the next packet and then cleared, so that
  // a loss is told once.
  uint32_t lost = 0;
  // Set by a test before send() to mark that one packet as the first after a restart.
  bool restart = false;

  void send(uint32_t ts, bool marker, const bytes_t &payload) {
    rtp_arrival_t a = rtp_released(seq++, ts, marker, payload, lost, restart);
    lost = 0;
    restart = false;
    h264_depay_push(&depay, a, &out);
  }
  // Moves the sequence number and the loss count together, so the gap in the numbers and the loss
  // reported agree. Nothing reaches the depacketizer until the next send().
  void lose(uint32_t count = 1) {
    seq = static_cast<uint16_t>(seq + count);
    lost += count;
  }
  // A key frame as one STAP-A (SPS, PPS) and the IDR slice.
  void key(uint32_t ts) {
    send(ts, false, stap_a({SPS, PPS}));
    send(ts, true, IDR);
  }
};

// Each case is one frame sent at a single timestamp with the marker on its last packet. However it
// is packed, the result must be one key access unit with its NAL units in sending order.
TEST(H264Depay, PutsAccessUnitsTogetherFromEveryPacking) {
  struct case_t {
    const char *name;
    std::vector<std::pair<bool, bytes_t>> packets; // marker, payload; one timestamp
    bytes_t expected;
  };
  std::vector<bytes_t> fragments = fu_a(IDR, 3);
  std::vector<case_t> cases = {
      {"single NAL units", {{false, SPS}, {false, PPS}, {true, IDR}}, annexb({SPS, PPS, IDR})},
      {"STAP-A with SPS, PPS and IDR", {{true, stap_a({SPS, PPS, IDR})}}, annexb({SPS, PPS, IDR})},
      {"STAP-A then FU-A",
       {{false, stap_a({SPS, PPS})}, {false, fragments[0]}, {false, fragments[1]}, {true, fragments[2]}},
       annexb({SPS, PPS, IDR})},
      {"two slices",
       {{false, stap_a({AUD, SPS, PPS})}, {false, IDR}, {true, IDR_SECOND}},
       annexb({AUD, SPS, PPS, IDR, IDR_SECOND})},
      {"reserved types passed over",
       {{false, stap_a({SPS, PPS})}, {false, {0x1E, 1, 2}}, {true, IDR}},
       annexb({SPS, PPS, IDR})},
  };
  for (const case_t &c : cases) {
    feeder_t f;
    for (const auto &[marker, payload] : c.packets)
      f.send(3000, marker, payload);
    ASSERT_EQ(f.out.size(), 1u) << c.name;
    EXPECT_EQ(f.out[0].data, c.expected) << c.name;
    EXPECT_TRUE(f.out[0].key) << c.name;
    EXPECT_EQ(f.out[0].timestamp, 3000u) << c.name;
  }
}

TEST(H264Depay, EndsAnAccessUnitWhereTheTimestampChanges) {
  feeder_t f;
  f.send(0, false, stap_a({SPS, PPS}));
  f.send(0, false, IDR); // no marker
  f.send(3600, false, P);
  // The frame at 0 had no marker, so it is the first packet of 3600 that closes it. The frame at
  // 3600 is still open here.
  ASSERT_EQ(f.out.size(), 1u);
  EXPECT_EQ(f.out[0].data, annexb({SPS, PPS, IDR}));
  f.send(7200, true, P);
  // One packet releases two units: its new timestamp closes 3600, and its own marker closes 7200.
  ASSERT_EQ(f.out.size(), 3u);
  EXPECT_EQ(f.out[1].timestamp, 3600u);
  EXPECT_FALSE(f.out[1].key);
  EXPECT_EQ(f.out[2].data, annexb({P}));
}

// The sets come first from the description, as two base64 texts joined by a comma, and then from
// the stream. An IDR sent without them must come out with the latest ones known.
TEST(H264Depay, PutsKnownParameterSetsBeforeEveryIdrWithoutThem) {
  feeder_t f;
  g_autofree gchar *sps = g_base64_encode(SPS.data(), SPS.size());
  g_autofree gchar *pps = g_base64_encode(PPS.data(), PPS.size());
  EXPECT_TRUE(h264_depay_set_sprop(&f.depay, std::string(sps) + "," + pps));
  f.send(0, true, IDR);
  f.send(3600, true, P);
  f.send(7200, false, AUD);
  f.send(7200, true, IDR);
  // Parameter sets in the stream replace those of the description.
  bytes_t sps2(SPS.begin(), SPS.end() - 1);
  // Same length as SPS but another last byte, so the output shows which of the two was put in.
  sps2.push_back(0xEE);
  f.send(10800, false, stap_a({sps2, PPS}));
  f.send(10800, true, IDR);
  // Sent bare: it must get sps2 from the frame before, not the SPS of the description.
  f.send(14400, true, IDR);
  ASSERT_EQ(f.out.size(), 5u);
  EXPECT_EQ(f.out[0].data, annexb({SPS, PPS, IDR}));
  EXPECT_EQ(f.out[1].data, annexb({P}));
  EXPECT_EQ(f.out[2].data, annexb({AUD, SPS, PPS, IDR})) << "after the delimiter";
  EXPECT_EQ(f.out[3].data, annexb({sps2, PPS, IDR}));
  EXPECT_EQ(f.out[4].data, annexb({sps2, PPS, IDR}));
  EXPECT_FALSE(h264_depay_set_sprop(&f.depay, "!!!,aGVsbG8="));
}

TEST(H264Depay, KeepsOutEverythingBeforeTheFirstUsableKeyFrame) {
  feeder_t f;
  f.send(0, true, P);
  f.send(3600, true, IDR); // no parameter set known
  f.send(7200, true, P);
  f.key(10800);
  f.send(14400, true, P);
  ASSERT_EQ(f.out.size(), 2u);
  EXPECT_TRUE(f.out[0].key);
  EXPECT_EQ(f.out[0].timestamp, 10800u);
  EXPECT_EQ(f.out[1].timestamp, 14400u);
  // The two counts add up to the three units kept out before the key frame at 10800.
  EXPECT_EQ(f.depay.counts.skipped, 2u);
  EXPECT_EQ(f.depay.counts.broken, 1u);
}

// What is handed on around a fault, as the timestamps of the access units
// (in 3600 ticks), a key frame at 0, 4 and 8.
struct fault_case_t {
  const char *name;
  // Frame numbers, not timestamps: frame 2 has the timestamp 7200.
  std::vector<int> expected;
};

// Each case sends ten frames and puts its fault in the place of frame 2. Frame 3 is expected in
// every case, even where frame 2 is gone: output goes on without waiting for the key frame at 4.
TEST(H264Depay, KeepsTheFramesAroundALossAndDropsOnlyWhatCannotBeRead) {
  // Long enough for three fragments that all carry data: a body of 39 bytes gives 13 each. The
  // 5-byte P would leave the third fragment empty.
  const bytes_t big_p = [] {
    bytes_t p = P;
    p.resize(40, 0x77);
    return p;
  }();
  const bytes_t big_b = [&] {
    bytes_t b = B;
    b.resize(40, 0x66);
    return b;
  }();
  // Each fault happens at frame 2 (of 0..9); the key frames are 0, 4, 8.
  std::vector<std::pair<fault_case_t, std::function<void(feeder_t &, uint32_t)>>> cases = {
      {{"nothing", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, [&](feeder_t &f, uint32_t ts) { f.send(ts, true, P); }},
      {{"FU-A middle fragment lost", {0, 1, 3, 4, 5, 6, 7, 8, 9}},
       [&](feeder_t &f, uint32_t ts) {
         auto fr = fu_a(big_p, 3);
         f.send(ts, false, fr[0]);
         f.lose();
         f.send(ts, true, fr[2]);
       }},
      {{"FU-A last fragment lost", {0, 1, 3, 4, 5, 6, 7, 8, 9}},
       [&](feeder_t &f, uint32_t ts) {
         auto fr = fu_a(big_p, 3);
         f.send(ts, false, fr[0]);
         f.send(ts, false, fr[1]);
         // The marker is lost with the fragment, so frame 2 ends only when frame 3 arrives, and
         // the loss is reported with the packet of frame 3. That frame must still come out.
         f.lose();
       }},
      {{"FU-A first fragment lost", {0, 1, 3, 4, 5, 6, 7, 8, 9}},
       [&](feeder_t &f, uint32_t ts) {
         auto fr = fu_a(big_p, 3);
         // The loss is reported with the middle fragment, which then has no start to be joined to.
         f.lose();
         f.send(ts, false, fr[1]);
         f.send(ts, true, fr[2]);
       }},
      {{"whole frame lost", {0, 1, 3, 4, 5, 6, 7, 8, 9}}, [&](feeder_t &f, uint32_t) { f.lose(); }},
      {{"fragment of a non-reference frame lost", {0, 1, 3, 4, 5, 6, 7, 8, 9}},
       [&](feeder_t &f, uint32_t ts) {
         auto fr = fu_a(big_b, 3);
         f.send(ts, false, fr[0]);
         f.lose();
         f.send(ts, true, fr[2]);
       }},
      {{"FU-A end never sent", {0, 1, 3, 4, 5, 6, 7, 8, 9}},
       [&](feeder_t &f, uint32_t ts) {
         auto fr = fu_a(big_p, 3);
         f.send(ts, false, fr[0]);
         // No packet is missing here: the marker ends the frame on a fragment without the end bit.
         f.send(ts, true, fr[1]);
       }},
      {{"STAP-A cut short", {0, 1, 3, 4, 5, 6, 7, 8, 9}},
       [&](feeder_t &f, uint32_t ts) {
         bytes_t s = stap_a({P});
         // The length in front of P still says 5 while only 4 bytes are left.
         s.pop_back();
         f.send(ts, true, s);
       }},
      {{"FU-B refused", {0, 1, 3, 4, 5, 6, 7, 8, 9}},
       [&](feeder_t &f, uint32_t ts) {
         f.send(ts, true, {0x5D, 0x81, 0, 1, 0x9A});
       }},
      {{"STAP-B refused", {0, 1, 3, 4, 5, 6, 7, 8, 9}},
       [&](feeder_t &f, uint32_t ts) {
         f.send(ts, true, {0x59, 0, 1, 0, 2, 0x41, 0x9A});
       }},
      {{"MTAP16 refused", {0, 1, 3, 4, 5, 6, 7, 8, 9}},
       [&](feeder_t &f, uint32_t ts) {
         f.send(ts, true, {0x5A, 0, 1, 0, 5, 0, 0, 0, 0x41, 0x9A});
       }},
      {{"empty payload", {0, 1, 3, 4, 5, 6, 7, 8, 9}},
       [&](feeder_t &f, uint32_t ts) { f.send(ts, true, {}); }},
      {{"forbidden bit", {0, 1, 3, 4, 5, 6, 7, 8, 9}},
       [&](feeder_t &f, uint32_t ts) {
         f.send(ts, true, {0xC1, 0x9A, 1});
       }},
      // A frame of two slices keeps the slice that came whole.
      {{"one slice of two lost", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
       [&](feeder_t &f, uint32_t ts) {
         // The loss comes before the only slice that arrives. That slice is whole, so the frame is
         // kept with it alone.
         f.lose();
         f.send(ts, true, P);
       }},
      {{"fragment of one slice of two lost", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
       [&](feeder_t &f, uint32_t ts) {
         auto fr = fu_a(big_p, 3);
         f.send(ts, false, fr[0]);
         f.lose();
         // Without the marker, so the frame stays open for the whole slice that follows.
         f.send(ts, false, fr[2]);
         f.send(ts, true, P);
       }},
      {{"damaged slice beside a whole one", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
       [&](feeder_t &f, uint32_t ts) {
         f.send(ts, false, {0xC1, 0x9A, 1});
         f.send(ts, true, P);
       }},
  };
  for (auto &[c, fault] : cases) {
    // A new depacketizer for every case, so no fault carries over into the next one.
    feeder_t f;
    for (int i = 0; i < 10; i++) {
      const auto ts = static_cast<uint32_t>(i * 3600);
      if (i % 4 == 0)
        f.key(ts);
      else if (i == 2)
        fault(f, ts);
      else
        f.send(ts, true, P);
    }
    std::vector<int> got;
    for (const h264_access_unit_t &u : f.out) {
      got.push_back(static_cast<int>(u.timestamp / 3600));
      EXPECT_EQ(u.key, u.timestamp % (4 * 3600) == 0) << c.name;
    }
    EXPECT_EQ(got, c.expected) << c.name;
    for (const h264_access_unit_t &u : f.out) {
      // Ten expected frames means that frame 2 survives its fault. It must then hold P alone, with
      // nothing left of the fragments or the damaged unit.
      if (u.timestamp == 2 * 3600 && c.expected.size() == 10) {
        EXPECT_EQ(u.data, annexb({P})) << c.name << ": only the whole slice";
      }
    }
  }
}

TEST(H264Depay, KeepsAKeyFrameWhoseFirstSliceWasLostAndWhatFollows) {
  feeder_t f;
  f.key(0);
  f.send(3600, false, stap_a({SPS, PPS}));
  f.lose(); // the first slice
  // Starts in the middle of the picture, yet the frame still counts as a key frame, and the P
  // frame after it is handed on. The frame is counted once as damaged.
  f.send(3600, true, IDR_SECOND);
  f.send(7200, true, P);
  f.key(10800);
  ASSERT_EQ(f.out.size(), 4u);
  EXPECT_TRUE(f.out[1].key);
  EXPECT_EQ(f.out[1].data, annexb({SPS, PPS, IDR_SECOND}));
  EXPECT_EQ(f.out[2].timestamp, 7200u);
  EXPECT_EQ(f.depay.counts.damaged, 1u);
}

// A key frame that lost one of its parameter sets gets the one known, in
// its place: a picture parameter set after the sequence parameter set.
TEST(H264Depay, PutsAParameterSetALossTookInItsPlace) {
  feeder_t f;
  f.key(0);
  f.send(3600, false, SPS);
  f.lose(); // its PPS
  f.send(3600, true, IDR);
  f.send(7200, false, AUD);
  f.lose(); // its SPS
  f.send(7200, false, PPS);
  f.send(7200, true, IDR);
  ASSERT_EQ(f.out.size(), 3u);
  EXPECT_EQ(f.out[1].data, annexb({SPS, PPS, IDR}));
  // The SPS goes between two units that did arrive: after the delimiter and before the PPS.
  EXPECT_EQ(f.out[2].data, annexb({AUD, SPS, PPS, IDR}));
}

// An access unit that never ends is let go of at its bound, and the next
// ones come through.
TEST(H264Depay, DropsAnAccessUnitLargerThanItsBound) {
  feeder_t f;
  f.key(0);
  const size_t piece = 1400;
  // Only the first and the last fragment of this unit are used; the loop below sends many middle
  // ones between them.
  std::vector<bytes_t> fr = fu_a(
      [&] {
        bytes_t nal = P;
        nal.resize(2000, 0x77);
        return nal;
      }(),
      2);
  f.send(3600, false, fr[0]);
  bytes_t middle(2 + piece, 0x55);
  middle[0] = static_cast<uint8_t>((P[0] & 0xE0) | 28);
  // Neither the start nor the end bit, so each copy only continues the unit.
  middle[1] = static_cast<uint8_t>(P[0] & 0x1F);
  // The division gives the pieces that fit in the bound, and the 10 more carry the unit past it
  // whatever the remainder.
  const size_t count = H264_MAX_ACCESS_UNIT / piece + 10;
  for (size_t i = 0; i < count; i++) {
    f.send(3600, false, middle);
    // Checked after every packet: the buffer must not pass the bound even for a moment between
    // packets.
    ASSERT_LE(f.depay.au.size(), H264_MAX_ACCESS_UNIT);
  }
  // Told before the unit ends: it may never.
  EXPECT_EQ(f.depay.counts.oversized, 1u);
  // The end of the dropped unit: it must neither bring the unit back nor count it a second time.
  f.send(3600, true, fr[1]);
  f.send(7200, true, P);
  f.key(10800);
  std::vector<uint32_t> got;
  for (const h264_access_unit_t &u : f.out)
    got.push_back(u.timestamp);
  EXPECT_EQ(got, (std::vector<uint32_t>{0, 7200, 10800}));
  EXPECT_EQ(f.depay.counts.oversized, 1u);
}

TEST(H264Depay, MarksTheFirstKeyFrameAfterARestart) {
  feeder_t f;
  f.key(0);
  f.send(3600, true, P);
  // The flag goes with a P frame that is not handed on, so the mark has to be kept until the key
  // frame at 903600. Only that unit carries it.
  f.restart = true;
  f.send(900000, true, P); // a new source: waits for its key frame
  f.key(903600);
  f.send(907200, true, P);
  ASSERT_EQ(f.out.size(), 4u);
  EXPECT_FALSE(f.out[0].restart);
  EXPECT_FALSE(f.out[1].restart);
  EXPECT_TRUE(f.out[2].restart);
  EXPECT_TRUE(f.out[2].key);
  EXPECT_FALSE(f.out[3].restart);
}

} // namespace
