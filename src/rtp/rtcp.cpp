/*
 * Reads compound RTCP datagrams into sender reports and departed sources, and writes the receiver
 * report sent in return. Parsing gathers into a local result, so the caller's info changes only
 * when the whole datagram passes. A report block is computed from the sequence tracker's
 * statistics and moves their prior counts forward, so the blocks of one source form consecutive
 * intervals. The builder then serializes such blocks in big-endian order.
 */
#include "rtp/rtcp.h"

#include <algorithm>

#include "bits/bits.h"

namespace {

enum rtcp_type_t : uint8_t { SR = 200, RR = 201, SDES = 202, BYE = 203 };
constexpr size_t SR_SIZE = 28; // header, sender's SSRC, sender info
constexpr size_t BLOCK_SIZE = 24;

void put16(std::vector<uint8_t> *out, size_t value) {
  out->push_back(static_cast<uint8_t>(value >> 8));
  out->push_back(static_cast<uint8_t>(value));
}
void put32(std::vector<uint8_t> *out, uint32_t value) {
  put16(out, value >> 16);
  put16(out, value & 0xFFFF);
}

} // namespace

bool rtcp_parse(const uint8_t *data, size_t size, rtcp_info_t *info) {
  rtcp_info_t result;
  size_t at = 0;
  bool first = true;
  if (data == nullptr || size < 4)
    return false;
  while (at < size) {
    if (size - at < 4)
      return false;
    const uint8_t *p = data + at;
    if ((p[0] >> 6) != 2)
      return false;
    const bool padding = (p[0] & 0x20) != 0;
    const unsigned count = p[0] & 0x1F;
    const uint8_t type = p[1];
    // The field counts 32-bit words less one, so 6 means 28 bytes. Even a zero field gives 4,
    // which keeps the loop advancing.
    const size_t length = (size_t{be16(p + 2)} + 1) * 4;
    if (length > size - at)
      return false;
    if (first && type != SR && type != RR)
      return false;
    size_t body = length;
    if (padding) {
      if (at + length != size)
        return false; // only the last packet may be padded
      const size_t pad = p[length - 1];
      if (pad == 0 || pad > length - 4)
        return false;
      body -= pad;
    }
    if (type == SR) {
      if (body < SR_SIZE + count * BLOCK_SIZE)
        return false;
      rtcp_sender_report_t sr;
      sr.ssrc = be32(p + 4);
      sr.ntp = (uint64_t{be32(p + 8)} << 32) | be32(p + 12);
      sr.rtp_timestamp = be32(p + 16);
      sr.packets = be32(p + 20);
      sr.octets = be32(p + 24);
      result.sender_reports.push_back(sr);
    } else if (type == RR) {
      if (body < 8 + count * BLOCK_SIZE)
        return false;
    } else if (type == BYE) {
      if (body < 4 + count * 4)
        return false;
      for (unsigned i = 0; i < count; i++)
        result.bye.push_back(be32(p + 4 + size_t{i} * 4));
    }
    first = false;
    at += length;
  }
  *info = std::move(result);
  return true;
}

rtcp_report_block_t rtcp_report_block(rtp_stats_t *stats, const rtcp_last_sr_t &sr, int64_t now_ns) {
  rtcp_report_block_t block;
  block.ssrc = stats->ssrc;
  if (!stats->started)
    return block;
  // max_seq carries the wraps in its upper bits: base 65534 and highest 65537 (sequence 1) give 4
  // expected.
  const uint64_t expected = uint64_t{stats->max_seq - stats->base_seq} + 1;
  const int64_t lost = static_cast<int64_t>(expected) - static_cast<int64_t>(stats->received);
  // Clamped to what the signed 24-bit field on the wire can hold.
  block.cumulative_lost = static_cast<int32_t>(std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF));
  const int64_t expected_interval = static_cast<int64_t>(expected - stats->expected_prior);
  const int64_t received_interval = static_cast<int64_t>(stats->received - stats->received_prior);
  const int64_t lost_interval = expected_interval - received_interval;
  // 5 lost of 100 expected give 1280 / 100 = 12. A ratio of 1 would give 256, which does not fit
  // the byte, hence the cap.
  if (expected_interval > 0 && lost_interval > 0)
    block.fraction_lost =
        static_cast<uint8_t>(std::min<int64_t>((lost_interval << 8) / expected_interval, 255));
  // Must come after the interval differences. A block that is computed but never sent still uses
  // up its interval.
  stats->expected_prior = expected;
  stats->received_prior = stats->received;
  block.highest_seq = stats->max_seq;
  block.jitter = static_cast<uint32_t>(stats->jitter);
  if (sr.have) {
    block.lsr = static_cast<uint32_t>(sr.ntp >> 16);
    const int64_t delay = std::max<int64_t>(0, now_ns - sr.arrival_ns);
    // Dividing to microseconds first keeps the product small: 1.5 s gives 1500000 * 65536 /
    // 1000000 = 98304.
    block.dlsr = static_cast<uint32_t>(std::min<int64_t>(delay / 1000 * 65536 / 1000000, 0xFFFFFFFF));
  }
  return block;
}

void rtcp_build_receiver_report(uint32_t ssrc, const std::vector<rtcp_report_block_t> &blocks,
                                const std::string &cname, std::vector<uint8_t> *out) {
  // The count field has five bits; blocks past the 31st are left out.
  const size_t count = std::min<size_t>(blocks.size(), 31);
  out->push_back(static_cast<uint8_t>(0x80 | count));
  out->push_back(RR);
  // Words less one: a single block makes 32 bytes and a length of 7.
  put16(out, (8 + count * BLOCK_SIZE) / 4 - 1);
  put32(out, ssrc);
  for (size_t i = 0; i < count; i++) {
    const rtcp_report_block_t &b = blocks[i];
    put32(out, b.ssrc);
    out->push_back(b.fraction_lost);
    // The mask leaves 24-bit two's complement, so -1 goes out as 0xFFFFFF.
    const auto lost = static_cast<uint32_t>(b.cumulative_lost) & 0xFFFFFF;
    out->push_back(static_cast<uint8_t>(lost >> 16));
    put16(out, lost & 0xFFFF);
    put32(out, b.highest_seq);
    put32(out, b.jitter);
    put32(out, b.lsr);
    put32(out, b.dlsr);
  }
  // SDES: one chunk, CNAME, the end item, padded to 32 bits.
  const size_t name = std::min<size_t>(cname.size(), 255);
  // SSRC, item type and length, the name, and one zero to end the items: a 6-byte name makes 13,
  // padded to 16.
  const size_t chunk = 4 + 2 + name + 1;
  const size_t padded = (chunk + 3) / 4 * 4;
  out->push_back(0x81);
  out->push_back(SDES);
  // The 4-byte header cancels the "less one" of the length field.
  put16(out, padded / 4);
  put32(out, ssrc);
  out->push_back(1); // CNAME
  out->push_back(static_cast<uint8_t>(name));
  out->insert(out->end(), cname.begin(), cname.begin() + static_cast<std::ptrdiff_t>(name));
  // End item and padding together: 16 - 12 = 4 zeros for a 6-byte name.
  out->insert(out->end(), padded - (chunk - 1), 0);
}
