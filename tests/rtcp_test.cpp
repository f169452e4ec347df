// RTCP: compound packets read as a receiver needs them, and the receiver
// report it sends, read back by GStreamer's own RTCP code.
#include <gst/rtp/gstrtcpbuffer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp/rtcp.h"
#include "rtp/sequence.h"
#include "rtp_build.h"

namespace {

using bytes_t = std::vector<uint8_t>;

// Appends the highest byte first, the network order RTCP uses.
void put32(bytes_t *b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    b->push_back(static_cast<uint8_t>(v >> shift));
}

// The low five bits of the first byte count the report blocks. The length field is in 32-bit words
// less one: a report without blocks has 7 words and says 6, and each block adds 6, so two blocks
// give 18, or 76 bytes. The blocks hold only counting numbers, as filler.
bytes_t sr(uint32_t ssrc, uint64_t ntp, uint32_t rtp, unsigned blocks = 0) {
  bytes_t b = {static_cast<uint8_t>(0x80 | blocks), 200, 0, static_cast<uint8_t>(6 + 6 * blocks)};
  put32(&b, ssrc);
  put32(&b, static_cast<uint32_t>(ntp >> 32));
  put32(&b, static_cast<uint32_t>(ntp));
  put32(&b, rtp);
  put32(&b, 1234); // packets
  put32(&b, 5678); // octets
  for (unsigned i = 0; i < blocks * 6; i++)
    put32(&b, i);
  return b;
}

// A receiver report without blocks: two words, so the length says 1.
bytes_t rr(uint32_t ssrc) {
  bytes_t b = {0x80, 201, 0, 1};
  put32(&b, ssrc);
  return b;
}

// One chunk with a CNAME item: type 1, length 1, the letter x. The closing zero ends the item list
// and also fills the third word.
bytes_t sdes(uint32_t ssrc) {
  bytes_t b = {0x81, 202, 0, 2};
  put32(&b, ssrc);
  b.insert(b.end(), {1, 1, 'x', 0});
  return b;
}

// The number of sources serves as both count and length, because the header word is the one that
// the length leaves out. The count has five bits, so at most 31 sources fit.
bytes_t bye(const std::vector<uint32_t> &ssrcs) {
  bytes_t b = {static_cast<uint8_t>(0x80 | ssrcs.size()), 203, 0, static_cast<uint8_t>(ssrcs.size())};
  for (uint32_t s : ssrcs)
    put32(&b, s);
  return b;
}

// Keeps the order of the parts, which matters: a compound packet must begin with a sender or
// receiver report.
bytes_t cat(const std::vector<bytes_t> &parts) {
  bytes_t out;
  for (const bytes_t &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Rtcp, ReadsSenderReportsAndByeAndPassesOverTheRest) {
  struct case_t {
    const char *name;
    bytes_t bytes;
    bool ok;
    size_t reports;
    size_t byes;
  };
  bytes_t app = {0x80, 204, 0, 2, 0, 0, 0, 1, 'n', 'a', 'm', 'e'};
  // 0xA1 is version 2, the padding bit 0x20 and one source. The last byte counts the padding
  // bytes, itself included, so here the whole third word is padding.
  bytes_t padded_bye = {0xA1, 203, 0, 2, 0, 0, 0, 9, 0, 0, 0, 4};
  bytes_t bye_reason = {0x81, 203, 0, 2, 0, 0, 0, 9, 2, 'o', 'k', 0};
  bytes_t bad_version = sr(1, 2, 3);
  bad_version[0] = 0x40;
  bytes_t padded_first = sr(1, 2, 3);
  // Only the last packet of a compound may be padded, so this one is wrong once another follows
  // it.
  padded_first[0] |= 0x20;
  bytes_t short_blocks = sr(1, 2, 3);
  short_blocks[0] |= 2; // says two report blocks, holds none
  bytes_t cut = sr(7, 1, 2);
  // Leaves 24 bytes under a header that still claims 28.
  cut.resize(cut.size() - 4);
  bytes_t zero_padding = padded_bye;
  zero_padding.back() = 0;
  const std::vector<case_t> cases = {
      {"SR", sr(7, 0x1122334455667788, 90000), true, 1, 0},
      {"SR with blocks, SDES", cat({sr(7, 1, 2, 2), sdes(7)}), true, 1, 0},
      {"RR, SDES, BYE", cat({rr(5), sdes(5), bye({7, 8})}), true, 0, 2},
      {"SR, APP, BYE with a reason", cat({sr(7, 1, 2), app, bye_reason}), true, 1, 1},
      {"padding on the last", cat({rr(5), padded_bye}), true, 0, 1},
      {"padding on another", cat({padded_first, sdes(7)}), false, 0, 0},
      {"padding of zero", cat({rr(5), zero_padding}), false, 0, 0},
      {"first is SDES", cat({sdes(7), sr(7, 1, 2)}), false, 0, 0},
      {"version 1", bad_version, false, 0, 0},
      {"length past the end", cut, false, 0, 0},
      {"bytes over", cat({rr(5), {0x80, 202}}), false, 0, 0},
      {"report blocks missing", short_blocks, false, 0, 0},
      {"BYE short of its sources", cat({rr(5), {0x82, 203, 0, 1, 0, 0, 0, 1}}), false, 0, 0},
      {"empty", {}, false, 0, 0},
      {"three bytes", {0x80, 200, 0}, false, 0, 0},
  };
  for (const case_t &c : cases) {
    rtcp_info_t info;
    bytes_t bytes = c.bytes;
    ASSERT_EQ(rtcp_parse(bytes.data(), bytes.size(), &info), c.ok) << c.name;
    // Holds for refused input too: the case with padding on another starts with a sender report,
    // yet none may be reported.
    EXPECT_EQ(info.sender_reports.size(), c.reports) << c.name;
    EXPECT_EQ(info.bye.size(), c.byes) << c.name;
  }
  rtcp_info_t info;
  // The halves of the NTP time and the bytes of each number differ, so swapped words or bytes
  // would show.
  bytes_t one = cat({sr(0xCAFE, 0x1122334455667788, 0xDEADBEEF), bye({0xCAFE})});
  ASSERT_TRUE(rtcp_parse(one.data(), one.size(), &info));
  EXPECT_EQ(info.sender_reports[0].ssrc, 0xCAFEu);
  EXPECT_EQ(info.sender_reports[0].ntp, 0x1122334455667788u);
  EXPECT_EQ(info.sender_reports[0].rtp_timestamp, 0xDEADBEEFu);
  EXPECT_EQ(info.sender_reports[0].packets, 1234u);
  EXPECT_EQ(info.sender_reports[0].octets, 5678u);
  EXPECT_EQ(info.bye, std::vector<uint32_t>{0xCAFE});
}

// 100 packets numbered across the wrap, 10 of them never sent, arriving
// 10 ms late every other one.
rtp_stats_t stats_with_losses() {
  // The numbers wrap at i = 36, where 65500 + 36 becomes 0. The timestamps step by 3600 ticks,
  // which is 40 ms at 90 kHz and matches the arrival step, so the only jitter comes from the odd
  // packets. The last packet, i = 99, is sent, so all ten gaps lie between numbers that did
  // arrive.
  rtp_sequence_t seq;
  rtp_sequence_init(&seq, 90000);
  std::vector<rtp_arrival_t> out;
  for (int i = 0; i < 100; i++) {
    if (i % 10 == 5)
      continue;
    const auto number = static_cast<uint16_t>(65500 + i);
    const auto ts = static_cast<uint32_t>(i * 3600);
    auto b = rtp_bytes(number, ts, false, {1}, 0xFEED);
    const int64_t arrival = int64_t{i} * 40000000 + int64_t{i % 2} * 10000000;
    rtp_sequence_push(&seq, b.data(), b.size(), arrival, &out);
  }
  // The released packets are not looked at; only the statistics are returned, and they are read
  // once the sequence has been drained.
  rtp_sequence_drain(&seq, &out);
  return seq.stats;
}

TEST(Rtcp, ReceiverReportSaysLossJitterAndTheLastSenderReport) {
  rtp_stats_t stats = stats_with_losses();
  rtcp_last_sr_t last;
  last.have = true;
  last.ntp = 0x0000AAAABBBB0000;
  last.arrival_ns = 5000000000;
  // Takes the statistics by pointer because a report also marks where the next interval begins. A
  // second call on the same statistics therefore gives another fraction.
  const rtcp_report_block_t block = rtcp_report_block(&stats, last, 6500000000);
  EXPECT_EQ(block.ssrc, 0xFEEDu);
  EXPECT_EQ(block.cumulative_lost, 10);
  // The fraction is in 256ths, rounded down: 2560 / 100 gives 25.
  EXPECT_EQ(block.fraction_lost, 10 * 256 / 100);
  EXPECT_EQ(block.highest_seq, 65536u + 63); // one wrap, then 65500 + 99
  // 10 ms at 90 kHz between 8 of every 9 packets that follow each other.
  EXPECT_NEAR(block.jitter, 800, 40);
  // The middle 32 bits of the 64-bit NTP time.
  EXPECT_EQ(block.lsr, 0xAAAABBBBu);
  // The delay is in units of 1/65536 s: 6.5 s - 5 s = 1.5 s, or 98304.
  EXPECT_EQ(block.dlsr, 65536u * 3 / 2);
  // The next report counts from this one.
  const rtcp_report_block_t again = rtcp_report_block(&stats, rtcp_last_sr_t{}, 7000000000);
  // No packet was expected since the last report, so the fraction is 0 while the running total
  // stays at 10.
  EXPECT_EQ(again.fraction_lost, 0);
  EXPECT_EQ(again.cumulative_lost, 10);
  // Without a sender report both this and the delay are 0.
  EXPECT_EQ(again.lsr, 0u);
  EXPECT_EQ(again.dlsr, 0u);

  bytes_t packet;
  rtcp_build_receiver_report(0x12345678, {block}, "vidstow@cam1", &packet);
  // Our own reader takes it ...
  rtcp_info_t info;
  ASSERT_TRUE(rtcp_parse(packet.data(), packet.size(), &info));
  // ... and so does GStreamer's.
  gst_init(nullptr, nullptr);
  ASSERT_TRUE(gst_rtcp_buffer_validate_data(packet.data(), static_cast<guint>(packet.size())));
  GstBuffer *buffer = gst_buffer_new_memdup(packet.data(), packet.size());
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  ASSERT_TRUE(gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp));
  GstRTCPPacket p;
  ASSERT_TRUE(gst_rtcp_buffer_get_first_packet(&rtcp, &p));
  EXPECT_EQ(gst_rtcp_packet_get_type(&p), GST_RTCP_TYPE_RR);
  EXPECT_EQ(gst_rtcp_packet_rr_get_ssrc(&p), 0x12345678u);
  ASSERT_EQ(gst_rtcp_packet_get_rb_count(&p), 1u);
  guint32 ssrc, highest, jitter, lsr, dlsr;
  guint8 fraction;
  gint32 lost;
  gst_rtcp_packet_get_rb(&p, 0, &ssrc, &fraction, &lost, &highest, &jitter, &lsr, &dlsr);
  EXPECT_EQ(ssrc, 0xFEEDu);
  EXPECT_EQ(fraction, block.fraction_lost);
  EXPECT_EQ(lost, 10);
  EXPECT_EQ(highest, block.highest_seq);
  EXPECT_EQ(jitter, block.jitter);
  EXPECT_EQ(lsr, block.lsr);
  EXPECT_EQ(dlsr, block.dlsr);
  ASSERT_TRUE(gst_rtcp_packet_move_to_next(&p));
  EXPECT_EQ(gst_rtcp_packet_get_type(&p), GST_RTCP_TYPE_SDES);
  ASSERT_TRUE(gst_rtcp_packet_sdes_first_entry(&p));
  GstRTCPSDESType type;
  guint8 length;
  guint8 *data;
  ASSERT_TRUE(gst_rtcp_packet_sdes_get_entry(&p, &type, &length, &data));
  EXPECT_EQ(type, GST_RTCP_SDES_CNAME);
  // The entry points into the mapped buffer and is not zero-terminated, so it is copied by length,
  // and before the unmap below.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(data), length), "vidstow@cam1");
  EXPECT_FALSE(gst_rtcp_packet_move_to_next(&p));
  gst_rtcp_buffer_unmap(&rtcp);
  gst_buffer_unref(buffer);
}

TEST(Rtcp, CumulativeLossIsClampedToItsField) {
  rtp_stats_t s;
  s.started = true;
  s.base_seq = 0;
  // With base 0 this means 0x2000001 packets expected and 1 received, so 0x2000000 lost, beyond
  // the largest signed 24-bit value.
  s.max_seq = 0x2000000;
  s.received = 1;
  EXPECT_EQ(rtcp_report_block(&s, {}, 0).cumulative_lost, 0x7FFFFF);
  s.max_seq = 0;
  // More received than expected, as duplicates can cause: 1 - 0x1000000 is below the field's
  // minimum, so the result stops at -0x800000.
  s.received = 0x1000000;
  EXPECT_EQ(rtcp_report_block(&s, {}, 0).cumulative_lost, -0x800000);
  // Name lengths from none to past the limit all come out as whole words.
  for (size_t n : {0, 1, 2, 3, 4, 5, 255, 300}) {
    bytes_t packet;
    // An SDES item has a one-byte length, so 255 characters is the most it can carry and 300 must
    // be cut.
    rtcp_build_receiver_report(1, {}, std::string(n, 'c'), &packet);
    EXPECT_EQ(packet.size() % 4, 0u) << n;
    EXPECT_TRUE(gst_rtcp_buffer_validate_data(packet.data(), static_cast<guint>(packet.size()))) << n;
  }
}

} // namespace
