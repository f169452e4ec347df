/*
 * Checks a datagram against the RTP layout and describes it without copying: a header offset walks
 * past the CSRC list and extension, then padding is cut from the end. The caller's packet is
 * written only once every check has passed.
 */
#include "rtp/packet.h"

#include "bits/bits.h"

namespace {
constexpr size_t FIXED_HEADER = 12;
} // namespace

bool rtp_parse(const uint8_t *data, size_t size, rtp_packet_t *packet) {
  if (data == nullptr || size < FIXED_HEADER || (data[0] >> 6) != 2)
    return false;
  const bool padding = (data[0] & 0x20) != 0;
  rtp_packet_t p;
  p.has_extension = (data[0] & 0x10) != 0;
  p.csrc_count = data[0] & 0x0F;
  p.marker = (data[1] & 0x80) != 0;
  p.payload_type = data[1] & 0x7F;
  p.sequence = be16(data + 2);
  p.timestamp = be32(data + 4);
  p.ssrc = be32(data + 8);
  size_t header = FIXED_HEADER + size_t{p.csrc_count} * 4;
  if (header > size)
    return false;
  if (p.has_extension) {
    if (size - header < 4)
      return false;
    p.extension_profile = be16(data + header);
    // The field counts 32-bit words and leaves out the extension's own 4-byte header: 3 means 12
    // bytes.
    p.extension_size = size_t{be16(data + header + 2)} * 4;
    if (size - header - 4 < p.extension_size)
      return false;
    header += 4 + p.extension_size;
  }
  size_t end = size;
  if (padding) {
    // The last byte counts the padding, itself included.
    const size_t count = data[size - 1];
    if (count == 0 || count > size - header)
      return false;
    end -= count;
  }
  p.payload = data + header;
  p.payload_size = end - header;
  *packet = p;
  return true;
}
