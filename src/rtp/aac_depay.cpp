/*
 * Rebuilds AAC frames from RTP payloads in two packings and puts an ADTS header before each. An
 * init call turns the fmtp into a depayloader, which then holds the state that push calls share,
 * so packets must be pushed in sequence order. The generic path reads a section of bit-packed
 * headers, then cuts the payload by their sizes or gathers one unit over several packets. The LATM
 * path gathers the payloads of one timestamp and cuts them up once the element ends, so it needs a
 * flush after the last packet. Both hand frames on through emit, which also keeps the counts and
 * the restart mark.
 */
#include "rtp/aac_depay.h"

#include <cctype>
#include <cstdlib>

#include "bits/bits.h"
#include "rtp/fmtp.h"

namespace {

// Indexed by the sampling frequency index; read_config refuses an index above 12 before it looks
// here. Index 4 gives 44100.
constexpr unsigned SAMPLE_RATES[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};
constexpr unsigned AOT_SBR = 5;
constexpr unsigned AOT_PS = 29;
constexpr size_t ADTS_HEADER = 7;
// The ADTS length field has 13 bits and counts the header too, which leaves 8184 bytes for the raw
// frame.
constexpr size_t ADTS_MAX = 0x1FFF;

// Five bits, where 31 is an escape: six more bits are then added to 32, so types 32 to 95 can be
// told.
unsigned object_type(bit_reader_t *b) {
  unsigned type = b->u(5);
  if (type == 31)
    type = 32 + b->u(6);
  return type;
}

// An AudioSpecificConfig at the reader's position, up to the end of its
// GASpecificConfig.
bool read_config(bit_reader_t *b, aac_config_t *config) {
  aac_config_t c;
  // Example: the bytes 12 10 (hex) are the bits 00010 0100 0010 000, which read as type 2, rate
  // index 4 (44100 Hz), 2 channels and 1024-sample frames.
  unsigned type = object_type(b);
  c.rate_index = b->u(4);
  if (c.rate_index > 12)
    return false; // explicit frequencies have no ADTS index
  c.channels = b->u(4);
  // Here SBR or PS is signalled up front: the rate index already read is the core's, the
  // extension's own rate is skipped, and a second object type names the core coder.
  if (type == AOT_SBR || type == AOT_PS) {
    if (b->u(4) == 15) // extension sampling frequency index
      b->u(24);
    type = object_type(b);
  }
  // ADTS stores the type less one in two bits and the channel configuration in three, so nothing
  // outside these ranges could be written.
  if (type < 1 || type > 4 || c.channels < 1 || c.channels > 7)
    return false;
  c.object_type = type;
  c.sample_rate = SAMPLE_RATES[c.rate_index];
  // GASpecificConfig.
  c.frame_length = b->u(1) != 0 ? 960 : 1024;
  if (b->u(1) != 0) // dependsOnCoreCoder
    b->u(14);
  if (b->u(1) != 0) // extensionFlag
    b->u(1);
  if (b->failed)
    return false;
  // A backward-compatible extension (SBR or PS signalled after the core
  // configuration): the core coder is what ADTS carries.
  if (b->left() > 15) {
    // Tried on a copy, because in a StreamMuxConfig the bits here may already be the next fields.
    // The caller goes on reading from b, which must not move unless an extension is really there.
    bit_reader_t ext = *b;
    if (ext.u(11) == 0x2B7) {
      if (object_type(&ext) == AOT_SBR && ext.u(1) != 0 && ext.u(4) == 15)
        ext.u(24);
      if (!ext.failed) // one cut short says nothing about the core
        *b = ext;
    }
  }
  *config = c;
  return true;
}

// Appends one finished frame, or counts it as broken when it is empty or too large for ADTS. The
// restart mark is cleared only when a frame goes out, so a refused frame leaves it for the next
// one.
void emit(const aac_config_t &config, const uint8_t *frame, size_t size, uint32_t timestamp, int64_t arrival,
          bool *restart, aac_counts_t *counts, std::vector<aac_frame_t> *out) {
  aac_frame_t f;
  uint8_t header[ADTS_HEADER];
  if (size == 0 || !aac_adts_header(config, size, header)) {
    counts->broken++;
    return;
  }
  f.data.reserve(ADTS_HEADER + size);
  f.data.assign(header, header + ADTS_HEADER);
  f.data.insert(f.data.end(), frame, frame + size);
  f.timestamp = timestamp;
  f.arrival_ns = arrival;
  f.restart = *restart;
  *restart = false;
  counts->frames++;
  out->push_back(std::move(f));
}

// Reads a field width in bits. An absent or empty parameter takes the fallback; trailing
// characters ("13x") or a value above 32 make it fail, and with it the whole setup.
bool read_length(const std::map<std::string, std::string> &params, const char *key, unsigned fallback,
                 unsigned *value) {
  const std::string text = rtp_fmtp_get(params, key);
  if (text.empty()) {
    *value = fallback;
    return true;
  }
  char *end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || v > 32)
    return false;
  *value = static_cast<unsigned>(v);
  return true;
}

struct au_header_t {
  size_t size = 0;
  unsigned index = 0; // frames after the packet's first
};

// Can be called whether or not a unit is being gathered: only an unfinished one is counted as
// broken. The fragment's size and timestamp stay behind, and mean something only while in_fragment
// is set.
void drop_fragment(aac_generic_t *depay) {
  if (depay->in_fragment)
    depay->counts.broken++;
  depay->in_fragment = false;
  depay->fragment.clear();
}

// Frames of one or more AudioMuxElements; false if they do not read whole.
bool latm_elements(aac_latm_t *depay, const uint8_t *data, size_t size, uint32_t timestamp, int64_t arrival,
                   std::vector<aac_frame_t> *out) {
  // Offsets are collected first and frames emitted only after the whole buffer has been read, so a
  // bad length near the end hands on nothing instead of a part.
  std::vector<std::pair<size_t, size_t>> frames; // offset, length
  size_t at = 0;
  while (at < size) {
    for (unsigned s = 0; s < depay->subframes; s++) {
      size_t length = 0;
      uint8_t byte = 0xFF;
      // A length is a sum of bytes that goes on while they are 255: FF FF 02 is 512, and exactly
      // 255 is written FF 00.
      while (byte == 0xFF) {
        if (at >= size)
          return false;
        byte = data[at++];
        length += byte;
      }
      if (length == 0 || length > size - at)
        return false;
      frames.emplace_back(at, length);
      at += length;
    }
    // Rounded up to whole bytes, since the next element is read from a byte boundary: 12 bits skip
    // 2 bytes.
    const size_t other = (depay->other_data_bits + 7) / 8;
    if (other > size - at)
      return false;
    at += other;
  }
  // Time advances for each frame, even one that emit refuses, so those after it keep their place:
  // from 1000 with 1024 samples, 1000, 2024, 3048.
  uint32_t ts = timestamp;
  for (const auto &[offset, length] : frames) {
    emit(depay->config, data + offset, length, ts, arrival, &depay->restart_pending, &depay->counts, out);
    ts += depay->config.frame_length;
  }
  return true;
}

// Ends the element being gathered and resets the state for the next one, whatever the outcome. A
// broken or unreadable element adds one to the broken count; with nothing gathered, nothing is
// counted.
void latm_finish(aac_latm_t *depay, int64_t arrival, std::vector<aac_frame_t> *out) {
  if (depay->in_element) {
    if (depay->pending_broken || !latm_elements(depay, depay->pending.data(), depay->pending.size(),
                                                depay->pending_timestamp, arrival, out))
      depay->counts.broken++;
  }
  depay->pending.clear();
  depay->pending_broken = false;
  depay->in_element = false;
}

} // namespace

bool aac_config_parse(const uint8_t *data, size_t size, aac_config_t *config) {
  bit_reader_t b(data, size);
  return read_config(&b, config);
}

bool aac_hex_decode(const std::string &hex, std::vector<uint8_t> *bytes) {
  if (hex.size() % 2 != 0)
    return false;
  // Decoded aside, so that a bad digit leaves the caller's bytes as they were.
  std::vector<uint8_t> result;
  result.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    for (size_t j = i; j < i + 2; j++) {
      const int c = std::tolower(static_cast<unsigned char>(hex[j]));
      if (c >= '0' && c <= '9')
        value = value * 16 + static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        value = value * 16 + static_cast<unsigned>(c - 'a' + 10);
      else
        return false;
    }
    result.push_back(static_cast<uint8_t>(value));
  }
  *bytes = std::move(result);
  return true;
}

// Example: type 2, rate index 4, 2 channels and 200 bytes give a length of 207 and the header FF
// F1 50 80 19 FF FC.
bool aac_adts_header(const aac_config_t &config, size_t payload_size, uint8_t header[7]) {
  const size_t length = payload_size + ADTS_HEADER;
  if (length > ADTS_MAX || config.object_type < 1 || config.object_type > 4 || config.rate_index > 12 ||
      config.channels < 1 || config.channels > 7)
    return false;
  header[0] = 0xFF;
  header[1] = 0xF1; // MPEG-4, layer 0, no CRC
  // The channel configuration straddles two bytes: its top bit ends this one and its low two bits
  // begin the next. The length is likewise split into 2, 8 and 3 bits over the following three
  // bytes.
  header[2] = static_cast<uint8_t>(((config.object_type - 1) << 6) | (config.rate_index << 2) |
                                   (config.channels >> 2));
  header[3] = static_cast<uint8_t>(((config.channels & 3U) << 6) | (length >> 11));
  header[4] = static_cast<uint8_t>((length >> 3) & 0xFF);
  header[5] = static_cast<uint8_t>(((length & 7U) << 5) | 0x1F); // buffer fullness: variable
  // The last six bits of the buffer fullness, all ones, then two zero bits that mean one raw data
  // block in the frame.
  header[6] = 0xFC;
  return true;
}

bool aac_generic_init(aac_generic_t *result, const std::string &fmtp) {
  // Set up in a local and moved out at the end, so each early return leaves the caller's
  // depayloader alone. Success replaces all of it, with counts and gathered data.
  aac_generic_t made;
  aac_generic_t *depay = &made;
  const auto params = rtp_fmtp_parse(fmtp);
  std::string mode = rtp_fmtp_get(params, "mode");
  for (char &c : mode)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  unsigned size = 0;
  unsigned index = 0;
  // The mode only supplies defaults; an explicit sizelength or indexlength overrides them. With
  // aac-hbr a header takes 13 + 3 = 16 bits, with aac-lbr 6 + 2 = 8.
  if (mode == "aac-hbr") {
    size = 13;
    index = 3;
  } else if (mode == "aac-lbr") {
    size = 6;
    index = 2;
  }
  unsigned random_access = 0;
  if (!read_length(params, "sizelength", size, &depay->size_length) ||
      !read_length(params, "indexlength", index, &depay->index_length) ||
      !read_length(params, "indexdeltalength", index, &depay->index_delta_length) ||
      !read_length(params, "ctsdeltalength", 0, &depay->cts_delta_length) ||
      !read_length(params, "dtsdeltalength", 0, &depay->dts_delta_length) ||
      !read_length(params, "randomaccessindication", 0, &random_access) ||
      !read_length(params, "streamstateindication", 0, &depay->stream_state_length) ||
      !read_length(params, "auxiliarydatasizelength", 0, &depay->auxiliary_size_length))
    return false;
  // Unlike its neighbours this is a flag, not a width: when set, each header holds a single extra
  // bit.
  depay->random_access = random_access != 0;
  if (depay->size_length == 0)
    return false; // access units of a constant size are not used for AAC
  std::vector<uint8_t> config;
  if (!aac_hex_decode(rtp_fmtp_get(params, "config"), &config) ||
      !aac_config_parse(config.data(), config.size(), &depay->config))
    return false;
  unsigned duration = 0;
  const std::string constant = rtp_fmtp_get(params, "constantduration");
  if (!constant.empty())
    duration = static_cast<unsigned>(std::strtoul(constant.c_str(), nullptr, 10));
  // A duration that is missing, zero or not a number falls back to the frame length; zero would
  // give all frames of a packet the same timestamp.
  depay->constant_duration = duration > 0 ? duration : depay->config.frame_length;
  *result = std::move(made);
  return true;
}

void aac_generic_push(aac_generic_t *depay, const rtp_arrival_t &arrival, std::vector<aac_frame_t> *out) {
  const rtp_packet_t &p = arrival.packet;
  if (arrival.restart) {
    drop_fragment(depay);
    depay->restart_pending = true;
  }
  if (arrival.lost_before > 0)
    drop_fragment(depay);
  const uint8_t *data = p.payload;
  const size_t size = p.payload_size;
  if (size < 2 || depay->size_length == 0) { // too short, or no layout taken
    drop_fragment(depay);
    depay->counts.broken++;
    return;
  }
  // The AU headers section.
  const size_t header_bits = be16(data);
  // The first two bytes count the headers in bits. Three 16-bit headers make 48 bits, so 6 bytes,
  // and what follows them begins at offset 8.
  const size_t header_bytes = (header_bits + 7) / 8;
  if (header_bytes > size - 2) {
    drop_fragment(depay);
    depay->counts.broken++;
    return;
  }
  std::vector<au_header_t> headers;
  bit_reader_t b(data + 2, header_bytes);
  unsigned index = 0;
  // Each round reads at least size_length bits, which is not zero here, so the loop comes to an
  // end.
  while (b.at < header_bits && !b.failed) {
    au_header_t h;
    h.size = b.u(depay->size_length);
    if (headers.empty()) {
      b.u(depay->index_length);
    } else {
      // The delta is the number of units skipped: 0 means the very next one, while a 2 right after
      // the first header gives index 3. The first header's own index is read but not used.
      index += b.u(depay->index_delta_length) + 1;
      h.index = index;
    }
    // A flag bit tells whether the delta itself follows; the same holds for the decoding time
    // below.
    if (depay->cts_delta_length > 0 && b.u(1) != 0)
      b.u(depay->cts_delta_length);
    if (depay->dts_delta_length > 0 && b.u(1) != 0)
      b.u(depay->dts_delta_length);
    if (depay->random_access)
      b.u(1);
    b.u(depay->stream_state_length);
    headers.push_back(h);
  }
  // The headers must end exactly at the announced bit count. With 16-bit headers a count of 20 is
  // refused, because the second would run past it.
  if (b.failed || b.at != header_bits || headers.empty()) {
    drop_fragment(depay);
    depay->counts.broken++;
    return;
  }
  size_t at = 2 + header_bytes;
  if (depay->auxiliary_size_length > 0) {
    bit_reader_t aux(data + at, size - at);
    const size_t aux_bits = aux.u(depay->auxiliary_size_length);
    // The size field and the data it announces are padded together to a byte: 8 bits of size and 5
    // of data skip 2 bytes.
    const size_t skip = (depay->auxiliary_size_length + aux_bits + 7) / 8;
    if (aux.failed || skip > size - at) {
      drop_fragment(depay);
      depay->counts.broken++;
      return;
    }
    at += skip;
  }
  const uint8_t *payload = data + at;
  const size_t left = size - at;
  // One access unit over several packets: a single header whose size is
  // more than the packet holds, the same in every fragment.
  if (headers.size() == 1 && (depay->in_fragment || headers[0].size > left)) {
    const size_t au_size = headers[0].size;
    // A different timestamp or unit size means this packet belongs to another unit; the old one is
    // given up and this packet may start the next.
    if (depay->in_fragment && (p.timestamp != depay->fragment_timestamp || au_size != depay->fragment_size))
      drop_fragment(depay);
    if (!depay->in_fragment) {
      if (au_size > AAC_MAX_FRAME) {
        depay->counts.broken++; // no ADTS frame holds it: its fragments are passed over
        return;
      }
      if (arrival.lost_before > 0 && left < au_size) {
        depay->counts.broken++; // maybe not its first fragment
        return;
      }
      depay->in_fragment = true;
      depay->fragment_size = au_size;
      depay->fragment_timestamp = p.timestamp;
    }
    // Completion is told by the byte count alone, not by the marker bit; too many bytes discard
    // the unit.
    depay->fragment.insert(depay->fragment.end(), payload, payload + left);
    if (depay->fragment.size() > depay->fragment_size) {
      drop_fragment(depay);
    } else if (depay->fragment.size() == depay->fragment_size) {
      emit(depay->config, depay->fragment.data(), depay->fragment.size(), p.timestamp, arrival.arrival_ns,
           &depay->restart_pending, &depay->counts, out);
      depay->in_fragment = false;
      depay->fragment.clear();
    }
    return;
  }
  drop_fragment(depay);
  size_t total = 0;
  // The sizes are summed before anything is emitted, so a packet that promises more than it holds
  // yields no frames at all.
  for (const au_header_t &h : headers)
    total += h.size;
  if (total > left) {
    depay->counts.broken++;
    return;
  }
  size_t offset = 0;
  for (const au_header_t &h : headers) {
    // The index, not the position in the packet, sets the time: packet time 5000, index 2 and
    // duration 1024 give 7048.
    emit(depay->config, payload + offset, h.size, p.timestamp + h.index * depay->constant_duration,
         arrival.arrival_ns, &depay->restart_pending, &depay->counts, out);
    offset += h.size;
  }
}

bool aac_latm_config(const uint8_t *data, size_t size, aac_latm_t *depay) {
  bit_reader_t b(data, size);
  if (b.u(1) != 0) // audioMuxVersion
    return false;
  const bool same_framing = b.u(1) != 0;
  // This count and the two after it are stored less one, so a field of 0 means one.
  const unsigned subframes = b.u(6) + 1;
  const unsigned programs = b.u(4) + 1;
  const unsigned layers = b.u(3) + 1;
  if (b.failed || !same_framing || programs != 1 || layers != 1)
    return false;
  aac_config_t config;
  if (!read_config(&b, &config))
    return false;
  // Only type 0 has the byte-wise lengths that latm_elements reads.
  if (b.u(3) != 0) // frameLengthType
    return false;
  b.u(8); // latmBufferFullness
  // Built from base-256 digits, each after a bit that says whether another follows: digits 1 and 2
  // give 258. The limit stops a chain of digits from growing without end.
  size_t other_bits = 0;
  if (b.u(1) != 0) { // otherDataPresent
    bool more = true;
    while (more && !b.failed) {
      more = b.u(1) != 0;
      other_bits = other_bits * 256 + b.u(8);
      if (other_bits > (size_t{1} << 24))
        return false;
    }
  }
  if (b.u(1) != 0) // crcCheckPresent
    b.u(8);
  // Some senders cut the configuration short after the frame length type;
  // what is missing reads as zeros: no other data, no CRC.
  depay->config = config;
  depay->subframes = subframes;
  depay->other_data_bits = other_bits;
  return true;
}

bool aac_latm_init(aac_latm_t *depay, const std::string &fmtp) {
  const auto params = rtp_fmtp_parse(fmtp);
  // The fallback is "1", so an fmtp that does not mention cpresent is refused as well.
  if (rtp_fmtp_get(params, "cpresent", "1") != "0")
    return false;
  std::vector<uint8_t> config;
  aac_latm_t made;
  if (!aac_hex_decode(rtp_fmtp_get(params, "config"), &config) ||
      !aac_latm_config(config.data(), config.size(), &made))
    return false;
  *depay = std::move(made);
  return true;
}

void aac_latm_push(aac_latm_t *depay, const rtp_arrival_t &arrival, std::vector<aac_frame_t> *out) {
  const rtp_packet_t &p = arrival.packet;
  if (arrival.restart) {
    depay->pending.clear();
    depay->in_element = false;
    depay->pending_broken = false;
    depay->restart_pending = true;
  }
  if (arrival.lost_before > 0) {
    // The lost packets may have held the tail of what was gathered, and the
    // head of what this one continues.
    if (depay->in_element)
      depay->counts.broken++;
    depay->pending.clear();
    depay->in_element = false;
    depay->pending_broken = true;
  } else if (depay->in_element && p.timestamp != depay->pending_timestamp) {
    // The marker never came, but a new timestamp ends the element too. Its frames carry this
    // packet's arrival time.
    latm_finish(depay, arrival.arrival_ns, out);
  }
  depay->in_element = true;
  depay->pending_timestamp = p.timestamp;
  if (depay->pending.size() + p.payload_size > AAC_MAX_ELEMENT) {
    // An element that never ends: let go of, the rest of it passed over.
    if (!depay->pending_broken)
      depay->counts.broken++;
    // Swapping with an empty vector gives the memory back, which clear() need not do. Later
    // payloads may gather again, but pending_broken keeps them from being read until the element
    // ends.
    std::vector<uint8_t>().swap(depay->pending);
    depay->pending_broken = true;
  } else {
    depay->pending.insert(depay->pending.end(), p.payload, p.payload + p.payload_size);
  }
  if (p.marker)
    latm_finish(depay, arrival.arrival_ns, out);
}

void aac_latm_flush(aac_latm_t *depay, std::vector<aac_frame_t> *out) {
  // No packet completes these frames, so their arrival time is 0.
  latm_finish(depay, 0, out);
}
