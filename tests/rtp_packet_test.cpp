// RTP packets read from datagrams, and the reorder window that puts them in
// sequence, tells losses and follows a sender that starts again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp/packet.h"
#include "rtp/sequence.h"
#include "rtp_build.h"

namespace {

// For a refused case the offset and size go unread, so those rows carry zeros.
struct parse_case_t {
  const char *name;
  std::vector<uint8_t> bytes;
  bool ok;
  size_t payload_offset;
  size_t payload_size;
};

// The vector is taken by value, so damaging one byte for a case leaves the caller's packet whole
// for the next. The index must lie inside it.
std::vector<uint8_t> with(std::vector<uint8_t> bytes, size_t at, uint8_t value) {
  bytes[at] = value;
  return bytes;
}

TEST(RtpPacket, ParsesOrRefusesEveryHeaderShape) {
  const std::vector<uint8_t> plain = rtp_bytes(7, 9000, true, {0xAA, 0xBB, 0xCC});
  // Two CSRCs, a one-word extension and three bytes of padding around a
  // two-byte payload.
  std::vector<uint8_t> full = {0xB2, 0xE0, 0x00, 0x07, 0, 0, 0x23, 0x28, 1, 2, 3, 4, // header, P, X, CC=2
                               9,    9,    9,    9,    8, 8, 8,    8,                // CSRCs
                               0xBE, 0xDE, 0x00, 0x01, 1, 2, 3,    4,                // extension
                               0x55, 0x66, 0,    0,    3};                           // payload, padding
  // In full the header's 12 bytes, two CSRCs of 4, the extension's 4-byte header and its one word
  // put the payload at 28. Five bytes are left, and three of padding leave two. The refusals break
  // one length each: 0x8F claims 15 CSRCs, 60 bytes, in a 15-byte datagram; 0x09 at byte 23 claims
  // nine extension words, 36 bytes from offset 24 of 33. Padding of 6 exceeds the five bytes left,
  // while 5 is accepted with an empty payload.
  std::vector<parse_case_t> cases = {
      {"plain", plain, true, 12, 3},
      {"header only", rtp_bytes(1, 2, false, {}), true, 12, 0},
      {"csrc, extension, padding", full, true, 28, 2},
      {"eleven bytes", std::vector<uint8_t>(plain.begin(), plain.begin() + 11), false, 0, 0},
      {"empty", {}, false, 0, 0},
      {"version 1", with(plain, 0, 0x40), false, 0, 0},
      {"version 3", with(plain, 0, 0xC0), false, 0, 0},
      {"csrc list past the end", with(plain, 0, 0x8F), false, 0, 0},
      {"extension header past the end", with(rtp_bytes(1, 2, false, {0, 0}), 0, 0x90), false, 0, 0},
      {"extension past the end", with(full, 23, 0x09), false, 0, 0},
      {"padding of zero", with(full, full.size() - 1, 0), false, 0, 0},
      {"padding longer than the payload", with(full, full.size() - 1, 6), false, 0, 0},
      {"padding that is all the payload", with(full, full.size() - 1, 5), true, 28, 0},
      {"padding bit, header only", with(rtp_bytes(1, 2, false, {}), 0, 0xA0), false, 0, 0},
  };
  for (const parse_case_t &c : cases) {
    rtp_packet_t p;
    // A copy of exactly the datagram's size, so that a read past it shows
    // under the sanitizers.
    std::vector<uint8_t> bytes = c.bytes;
    EXPECT_EQ(rtp_parse(bytes.data(), bytes.size(), &p), c.ok) << c.name;
    if (!c.ok)
      continue;
    // The subtraction holds only if the payload points into the buffer that was passed in, so this
    // checks that parsing does not copy.
    EXPECT_EQ(p.payload - bytes.data(), static_cast<std::ptrdiff_t>(c.payload_offset)) << c.name;
    EXPECT_EQ(p.payload_size, c.payload_size) << c.name;
  }
  rtp_packet_t p;
  ASSERT_TRUE(rtp_parse(full.data(), full.size(), &p));
  // The second byte, 0xE0, carries both the marker in its top bit and the type 0x60 in the other
  // seven.
  EXPECT_TRUE(p.marker);
  EXPECT_EQ(p.payload_type, 0x60);
  EXPECT_EQ(p.sequence, 7);
  EXPECT_EQ(p.timestamp, 9000u);
  EXPECT_EQ(p.ssrc, 0x01020304u);
  EXPECT_EQ(p.csrc_count, 2);
  EXPECT_TRUE(p.has_extension);
  EXPECT_EQ(p.extension_profile, 0xBEDE);
  // The size is in bytes and leaves out the extension's own four-byte header: one word gives 4.
  EXPECT_EQ(p.extension_size, 4u);
}

TEST(RtpPacket, SequenceDeltaWraps) {
  // The delta runs from the first argument to the second and is signed, so a step over the wrap is
  // small: 65535 to 0 is +1, and back is -1.
  EXPECT_EQ(rtp_seq_delta(65535, 0), 1);
  EXPECT_EQ(rtp_seq_delta(0, 65535), -1);
  EXPECT_EQ(rtp_seq_delta(100, 100), 0);
  // 536 steps reach 65536, which is 0 again, and 500 more make 1036.
  EXPECT_EQ(rtp_seq_delta(65000, 500), 1036);
}

// The defaults give a case one source and a constant timestamp unless it names others.
struct in_t {
  uint16_t seq;
  int ms; // arrival
  uint32_t ts = 0;
  uint32_t ssrc = 0xABCD;
};
// lost counts the numbers missing just before this packet; restart marks the first packet of a new
// run.
struct out_t {
  uint16_t seq;
  uint32_t lost = 0;
  bool restart = false;
};
struct window_case_t {
  const char *name;
  std::vector<in_t> in;
  int poll_ms; // a poll after the packets, or -1
  std::vector<out_t> out;
};

// Whole sequences are compared as text, so a failure shows every packet at once. {3, 1} becomes
// "3(lost 1) ", and a loss of zero is left out.
std::string describe(const std::vector<out_t> &v) {
  std::string s;
  for (const out_t &o : v)
    s += std::to_string(o.seq) + (o.lost ? "(lost " + std::to_string(o.lost) + ")" : "") +
         (o.restart ? "(restart)" : "") + " ";
  return s;
}

TEST(RtpSequence, ReleasesInOrderAndTellsLossesAndRestarts) {
  // That is 1,800,000 ticks, enough to count as a restart; the 5 s step of the last case, 450,000
  // ticks, is not.
  const uint32_t far = 90000 * 20; // 20 s of a 90 kHz clock
  // With 2 missing, 3 to 11 are nine packets, more than the window's 8, so 3 comes out with one
  // lost and no poll. Otherwise a gap ends by time: 3 arrives at 1 ms, and a packet at 50 ms is
  // past its 40 ms wait. A foreign source or a far sequence number is believed only when the next
  // number follows it: 20000 then 20001 restarts, 20000 alone is dropped. A foreign source also
  // has to find the old one quiet.
  std::vector<window_case_t> cases = {
      {"in order", {{1, 0}, {2, 1}, {3, 2}}, -1, {{1}, {2}, {3}}},
      {"swapped", {{1, 0}, {3, 1}, {2, 2}, {4, 3}}, -1, {{1}, {2}, {3}, {4}}},
      {"three reversed", {{1, 0}, {4, 1}, {3, 2}, {2, 3}}, -1, {{1}, {2}, {3}, {4}}},
      {"gap given up when the window is full",
       {{1, 0}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}, {10, 1}, {11, 1}},
       -1,
       {{1}, {3, 1}, {4}, {5}, {6}, {7}, {8}, {9}, {10}, {11}}},
      {"gap held while the window has room", {{1, 0}, {3, 1}, {4, 2}}, -1, {{1}}},
      {"gap given up after the wait", {{1, 0}, {3, 1}, {5, 2}}, 45, {{1}, {3, 1}, {5, 1}}},
      {"gap given up by a late packet", {{1, 0}, {3, 1}, {4, 50}}, -1, {{1}, {3, 1}, {4}}},
      {"late arrival after the gap was given up",
       {{1, 0}, {3, 1}, {4, 50}, {2, 51}, {5, 52}},
       -1,
       {{1}, {3, 1}, {4}, {5}}},
      {"duplicate released", {{1, 0}, {2, 1}, {2, 2}, {3, 3}}, -1, {{1}, {2}, {3}}},
      {"duplicate held", {{1, 0}, {3, 1}, {3, 2}, {2, 3}}, -1, {{1}, {2}, {3}}},
      {"very old", {{10, 0}, {11, 1}, {12, 2}, {5, 3}, {13, 4}}, -1, {{10}, {11}, {12}, {13}}},
      {"wrap", {{65534, 0}, {65535, 1}, {0, 2}, {1, 3}}, -1, {{65534}, {65535}, {0}, {1}}},
      {"wrap reordered", {{65535, 0}, {1, 1}, {0, 2}}, -1, {{65535}, {0}, {1}}},
      {"loss across the wrap", {{65534, 0}, {1, 1}}, 50, {{65534}, {1, 2}}},
      {"new source once the old one is quiet",
       {{1, 0}, {2, 1}, {500, 600, 0, 0x9999}, {501, 601, 0, 0x9999}},
       -1,
       {{1}, {2}, {500, 0, true}, {501}}},
      {"new source lets the held go first",
       {{1, 0}, {3, 1}, {9, 600, 0, 0x9999}, {10, 601, 0, 0x9999}},
       -1,
       {{1}, {3, 1}, {9, 0, true}, {10}}},
      {"new source not taken while the old one sends",
       {{1, 0}, {2, 10}, {500, 12, 0, 0x9999}, {501, 14, 0, 0x9999}, {502, 16, 0, 0x9999}, {3, 20}, {4, 30}},
       -1,
       {{1}, {2}, {3}, {4}}},
      {"stray packets of random sources",
       {{1, 0}, {2, 10}, {777, 15, 0, 0x1}, {3, 20}, {9000, 600, 0, 0x2}, {4, 601}, {31, 1300, 0, 0x3}},
       -1,
       {{1}, {2}, {3}, {4}}},
      {"first packets swapped", {{2, 0}, {1, 1}, {3, 2}}, -1, {{2}, {3}}},
      {"a lone first packet of another source is not taken",
       {{50, 0, 0, 0x1}, {1, 5}, {2, 6}},
       -1,
       {{1}, {2}}},
      {"sequence jump",
       {{1, 0}, {2, 1}, {20000, 2}, {20001, 3}, {20002, 4}},
       -1,
       {{1}, {2}, {20000, 0, true}, {20001}, {20002}}},
      {"sequence jump back",
       {{5000, 0}, {5001, 1}, {100, 2}, {101, 3}},
       -1,
       {{5000}, {5001}, {100, 0, true}, {101}}},
      {"stray packet far off", {{1, 0}, {2, 1}, {20000, 2}, {3, 3}, {4, 4}}, -1, {{1}, {2}, {3}, {4}}},
      {"timestamp jump",
       {{1, 0, 1000}, {2, 1, 4000}, {3, 2, 4000 + far}, {4, 3, 7000 + far}},
       -1,
       {{1}, {2}, {3, 0, true}, {4}}},
      {"timestamp within bounds", {{1, 0, 1000}, {2, 1, 1000 + 90000 * 5}}, -1, {{1}, {2}}},
  };
  for (const window_case_t &c : cases) {
    rtp_sequence_t seq;
    // Times are in nanoseconds: a window of 8 packets and a wait of 40 ms, on which the arrival
    // times in the cases depend.
    rtp_sequence_init(&seq, 90000, 8, int64_t{40} * 1000 * 1000);
    std::vector<rtp_arrival_t> released;
    for (const in_t &i : c.in) {
      auto bytes = rtp_bytes(i.seq, i.ts, false, {1}, i.ssrc);
      // True is expected for duplicates, late packets and strays too: the result tells that the
      // datagram was readable, not that anything was released.
      EXPECT_TRUE(rtp_sequence_push(&seq, bytes.data(), bytes.size(), int64_t{i.ms} * 1000000, &released));
    }
    // Without a poll, packets still held at the end stay out of released, which is how a case
    // shows that a gap is being waited for.
    if (c.poll_ms >= 0)
      rtp_sequence_poll(&seq, int64_t{c.poll_ms} * 1000000, &released);
    std::vector<out_t> got;
    got.reserve(released.size());
    for (const rtp_arrival_t &a : released)
      got.push_back({a.packet.sequence, a.lost_before, a.restart});
    EXPECT_EQ(describe(got), describe(c.out)) << c.name;
  }
}

TEST(RtpSequence, CountsWhatItDropsAndSaysWhenToPoll) {
  rtp_sequence_t seq;
  rtp_sequence_init(&seq, 90000, 8, int64_t{40} * 1000 * 1000);
  std::vector<rtp_arrival_t> out;
  // Thirteen bytes are enough for a header, so it is the version bits of 0x40 that get this
  // refused.
  const uint8_t junk[] = {0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_FALSE(rtp_sequence_push(&seq, junk, sizeof junk, 0, &out));
  EXPECT_EQ(seq.counts.invalid, 1u);
  // 1 and 2 come out at once, the second 2 is dropped, and 5 is held because 3 and 4 are missing.
  for (int s : {1, 2, 2, 5}) {
    auto b = rtp_bytes(static_cast<uint16_t>(s), 0, false, {1});
    rtp_sequence_push(&seq, b.data(), b.size(), 1000000, &out);
  }
  // The sum leaves open which of the two counters takes the repeated 2, as long as it is counted
  // once.
  EXPECT_EQ(seq.counts.duplicates + seq.counts.late, 1u);
  EXPECT_EQ(out.size(), 2u);
  // 5 arrived at 1 ms and may wait 40 ms, which gives 41 ms in nanoseconds.
  EXPECT_EQ(rtp_sequence_deadline(&seq), 41000000);
  // One nanosecond early releases nothing; the poll at the deadline itself does.
  rtp_sequence_poll(&seq, 40999999, &out);
  EXPECT_EQ(out.size(), 2u);
  rtp_sequence_poll(&seq, 41000000, &out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].lost_before, 2u);
  EXPECT_EQ(seq.counts.lost, 2u);
  // With nothing held there is no time to poll at, and the deadline is -1.
  EXPECT_EQ(rtp_sequence_deadline(&seq), -1);
  // The payload still points into the packet's own bytes after the moves.
  EXPECT_EQ(out[2].packet.payload, out[2].data.data() + 12);
  // The vector b that brought this packet is gone by now, so the arrival must own its bytes.
  EXPECT_EQ(out[2].packet.payload[0], 1);
  // A datagram handed over is kept as it is, not copied.
  std::vector<uint8_t> datagram = rtp_bytes(6, 0, false, {9, 8});
  // Taken before the move: a moved vector hands over its buffer, so an equal address afterwards
  // proves that no copy was made.
  const uint8_t *bytes = datagram.data();
  EXPECT_TRUE(rtp_sequence_push(&seq, std::move(datagram), 42000000, &out));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[3].data.data(), bytes);
  EXPECT_EQ(out[3].packet.payload, bytes + 12);
}

} // namespace
