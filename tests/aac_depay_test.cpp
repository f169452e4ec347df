// AAC out of RTP in both packings, into ADTS frames that the transport
// stream writer takes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "rtp/aac_depay.h"
#include "rtp/fmtp.h"
#include "rtp_build.h"
#include "tsmux/aac.h"

namespace {

using bytes_t = std::vector<uint8_t>;

// A raw stereo frame: a channel pair element first.
bytes_t frame(size_t size, uint8_t fill) {
  bytes_t f(size, fill);
  f[0] = 0x21;
  return f;
}

bytes_t adts(const bytes_t &raw, unsigned rate_index = 3) {
  aac_config_t c;
  c.object_type = 2;
  c.rate_index = rate_index;
  c.channels = 2;
  uint8_t h[7];
  EXPECT_TRUE(aac_adts_header(c, raw.size(), h));
  bytes_t out(h, h + 7);
  out.insert(out.end(), raw.begin(), raw.end());
  return out;
}

TEST(AacConfig, ReadsWhatAdtsHeadersNeed) {
  struct case_t {
    const char *hex;
    bool ok;
    unsigned object_type, rate_index, channels, frame_length;
  };
  const case_t cases[] = {
      {"1190", true, 2, 3, 2, 1024},       // LC, 48 kHz, stereo
      {"1208", true, 2, 4, 1, 1024},       // LC, 44.1 kHz, mono
      {"1194", true, 2, 3, 2, 960},        // 960-sample frames
      {"0a10", true, 1, 4, 2, 1024},       // Main
      {"2b118800", true, 2, 6, 2, 1024},   // HE-AAC: the core coder's
      {"119056e500", true, 2, 3, 2, 1024}, // LC with an SBR extension signalled after it
      {"119056e5", true, 2, 3, 2, 1024},
      {"1790", false, 0, 0, 0, 0}, // explicit frequency
      {"1180", false, 0, 0, 0, 0}, // channel configuration 0
      {"3990", false, 0, 0, 0, 0}, // object type 7
      {"f800", false, 0, 0, 0, 0}, // escaped object type
      {"11", false, 0, 0, 0, 0},   // cut short
      {"", false, 0, 0, 0, 0},
  };
  for (const case_t &c : cases) {
    bytes_t bytes;
    ASSERT_TRUE(aac_hex_decode(c.hex, &bytes)) << c.hex;
    aac_config_t config;
    ASSERT_EQ(aac_config_parse(bytes.data(), bytes.size(), &config), c.ok) << c.hex;
    if (!c.ok)
      continue;
    EXPECT_EQ(config.object_type, c.object_type) << c.hex;
    EXPECT_EQ(config.rate_index, c.rate_index) << c.hex;
    EXPECT_EQ(config.channels, c.channels) << c.hex;
    EXPECT_EQ(config.frame_length, c.frame_length) << c.hex;
  }
  bytes_t b;
  EXPECT_FALSE(aac_hex_decode("123", &b));
  EXPECT_FALSE(aac_hex_decode("12g4", &b));
}

TEST(AacConfig, AdtsHeaderSaysProfileRateChannelsAndLength) {
  const bytes_t out = adts(frame(100, 0x11));
  EXPECT_EQ(out.size(), 107u);
  EXPECT_EQ(bytes_t(out.begin(), out.begin() + 7), (bytes_t{0xFF, 0xF1, 0x4C, 0x80, 0x0D, 0x7F, 0xFC}));
  EXPECT_TRUE(aac_adts_valid(out.data(), out.size()));
  aac_config_t c;
  c.object_type = 2;
  c.rate_index = 3;
  c.channels = 2;
  uint8_t h[7];
  EXPECT_TRUE(aac_adts_header(c, 8191 - 7, h));
  EXPECT_FALSE(aac_adts_header(c, 8191 - 6, h));
}

// AU headers of AAC-hbr (13-bit size, 3-bit index or delta) and the AUs.
bytes_t generic_payload(const std::vector<bytes_t> &aus, size_t declared = 0) {
  bytes_t p = {static_cast<uint8_t>((aus.size() * 16) >> 8), static_cast<uint8_t>(aus.size() * 16)};
  for (const bytes_t &au : aus) {
    const size_t size = declared != 0 ? declared : au.size();
    p.push_back(static_cast<uint8_t>(size >> 5));
    p.push_back(static_cast<uint8_t>((size & 0x1F) << 3));
  }
  for (const bytes_t &au : aus)
    p.insert(p.end(), au.begin(), au.end());
  return p;
}

const char *const GENERIC_FMTP =
    "97 "
    "streamtype=5;profile-level-id=2;mode=AAC-hbr;config=1190;sizelength=13;indexlength=3;indexdeltalength=3";

struct generic_feeder_t {
  aac_generic_t depay;
  std::vector<aac_frame_t> out;
  uint16_t seq = 1;
  uint32_t lost = 0;
  generic_feeder_t() { EXPECT_TRUE(aac_generic_init(&depay, GENERIC_FMTP)); }
  void send(uint32_t ts, bool marker, const bytes_t &payload) {
    rtp_arrival_t a = rtp_released(seq++, ts, marker, payload, lost);
    lost = 0;
    aac_generic_push(&depay, a, &out);
  }
};

TEST(AacGeneric, OneAndThreeAccessUnitsAPacket) {
  generic_feeder_t f;
  const bytes_t a = frame(300, 0x01), b = frame(280, 0x02), c = frame(310, 0x03), d = frame(200, 0x04);
  f.send(48000, true, generic_payload({a}));
  f.send(49024, true, generic_payload({b, c, d}));
  ASSERT_EQ(f.out.size(), 4u);
  EXPECT_EQ(f.out[0].data, adts(a));
  EXPECT_EQ(f.out[1].data, adts(b));
  EXPECT_EQ(f.out[2].data, adts(c));
  EXPECT_EQ(f.out[3].data, adts(d));
  const uint32_t ts[] = {48000, 49024, 50048, 51072};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(f.out[i].timestamp, ts[i]);
    EXPECT_TRUE(aac_adts_valid(f.out[i].data.data(), f.out[i].data.size()));
  }
}

TEST(AacGeneric, GathersAnAccessUnitOverSeveralPackets) {
  generic_feeder_t f;
  const bytes_t au = frame(3000, 0x5A);
  auto part = [&](size_t from, size_t to) {
    return bytes_t(au.begin() + static_cast<std::ptrdiff_t>(from),
                   au.begin() + static_cast<std::ptrdiff_t>(to));
  };
  f.send(1000, false, generic_payload({part(0, 1200)}, au.size()));
  f.send(1000, false, generic_payload({part(1200, 2400)}, au.size()));
  EXPECT_TRUE(f.out.empty());
  f.send(1000, true, generic_payload({part(2400, 3000)}, au.size()));
  ASSERT_EQ(f.out.size(), 1u);
  EXPECT_EQ(f.out[0].data, adts(au));
  EXPECT_EQ(f.out[0].timestamp, 1000u);

  // A lost fragment takes the access unit with it, and nothing else.
  const bytes_t next = frame(100, 0x42);
  for (size_t lost : {0, 1, 2}) {
    generic_feeder_t g;
    for (size_t i = 0; i < 3; i++) {
      if (i == lost) {
        g.seq++;
        g.lost++;
        continue;
      }
      g.send(1000, i == 2,
             generic_payload({part(i * 1200, std::min<size_t>(3000, (i + 1) * 1200))}, au.size()));
    }
    g.send(2024, true, generic_payload({next}));
    ASSERT_EQ(g.out.size(), 1u) << "fragment " << lost << " lost";
    EXPECT_EQ(g.out[0].data, adts(next)) << "fragment " << lost << " lost";
  }
}

TEST(AacGeneric, RefusesWhatDoesNotRead) {
  struct case_t {
    const char *name;
    bytes_t payload;
  };
  bytes_t too_long_headers = generic_payload({frame(10, 1)});
  too_long_headers[1] = 0xF0;
  bytes_t odd_bits = generic_payload({frame(10, 1)});
  odd_bits[1] = 15;
  bytes_t short_data = generic_payload({frame(10, 1), frame(10, 2)});
  short_data.resize(short_data.size() - 1);
  const case_t cases[] = {
      {"empty", {}},
      {"one byte", {0x00}},
      {"no AU header", {0x00, 0x00, 0x21}},
      {"headers past the end", too_long_headers},
      {"headers not a whole number", odd_bits},
      {"two AUs, data short", short_data},
      {"AU of size 0", generic_payload({bytes_t{}})},
  };
  for (const case_t &c : cases) {
    generic_feeder_t f;
    f.send(0, true, c.payload);
    EXPECT_TRUE(f.out.empty()) << c.name;
    EXPECT_GE(f.depay.counts.broken, 1u) << c.name;
    f.send(1024, true, generic_payload({frame(50, 3)}));
    EXPECT_EQ(f.out.size(), 1u) << c.name;
  }
}

TEST(AacGeneric, TakesTheLayoutOfTheFmtp) {
  aac_generic_t d;
  EXPECT_TRUE(aac_generic_init(&d, "mode=AAC-lbr;config=1208"));
  EXPECT_EQ(d.size_length, 6u);
  EXPECT_EQ(d.index_length, 2u);
  EXPECT_EQ(d.config.channels, 1u);
  EXPECT_FALSE(aac_generic_init(&d, "mode=AAC-hbr"));
  EXPECT_FALSE(aac_generic_init(&d, "mode=AAC-hbr;config=1190;sizelength=40"));
  EXPECT_FALSE(aac_generic_init(&d, "mode=AAC-hbr;config=zz"));
  EXPECT_FALSE(aac_generic_init(&d, "config=1190"));
  // Low bit rate: 6-bit sizes, 2-bit indices, two AUs.
  ASSERT_TRUE(aac_generic_init(&d, "mode=AAC-lbr;config=1208;constantDuration=1024"));
  bytes_t a(20, 0x11), b(30, 0x12);
  a[0] = b[0] = 0x01; // a single channel element
  bytes_t p = {0x00, 0x10, static_cast<uint8_t>(20 << 2), static_cast<uint8_t>(30 << 2)};
  p.insert(p.end(), a.begin(), a.end());
  p.insert(p.end(), b.begin(), b.end());
  std::vector<aac_frame_t> out;
  aac_generic_push(&d, rtp_released(1, 500, true, p), &out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].timestamp, 1524u);
  EXPECT_EQ(out[1].data.size(), 37u);
  EXPECT_TRUE(aac_adts_valid(out[1].data.data(), out[1].data.size()));
  // A layout refused leaves the one in use.
  EXPECT_FALSE(aac_generic_init(&d, "mode=AAC-hbr;config=1190;sizelength=0"));
  EXPECT_EQ(d.size_length, 6u);
}

bytes_t latm_element(const std::vector<bytes_t> &frames) {
  bytes_t p;
  for (const bytes_t &f : frames) {
    size_t n = f.size();
    while (n >= 255) {
      p.push_back(0xFF);
      n -= 255;
    }
    p.push_back(static_cast<uint8_t>(n));
    p.insert(p.end(), f.begin(), f.end());
  }
  return p;
}

struct latm_feeder_t {
  aac_latm_t depay;
  std::vector<aac_frame_t> out;
  uint16_t seq = 1;
  uint32_t lost = 0;
  explicit latm_feeder_t(const char *config = "400023203fc0") {
    EXPECT_TRUE(aac_latm_init(&depay, std::string("96 profile-level-id=30;cpresent=0;config=") + config));
  }
  void send(uint32_t ts, bool marker, const bytes_t &payload) {
    rtp_arrival_t a = rtp_released(seq++, ts, marker, payload, lost);
    lost = 0;
    aac_latm_push(&depay, a, &out);
  }
};

TEST(AacLatm, FramesOfEveryLengthAndCount) {
  latm_feeder_t f;
  const bytes_t a = frame(100, 1), b = frame(255, 2), c = frame(600, 3), d = frame(254, 4);
  f.send(0, true, latm_element({a}));
  f.send(1024, true, latm_element({b}));
  bytes_t two = latm_element({c});
  const bytes_t more = latm_element({d});
  two.insert(two.end(), more.begin(), more.end());
  f.send(2048, true, two);
  ASSERT_EQ(f.out.size(), 4u);
  EXPECT_EQ(f.out[0].data, adts(a));
  EXPECT_EQ(f.out[1].data, adts(b));
  EXPECT_EQ(f.out[2].data, adts(c));
  EXPECT_EQ(f.out[3].data, adts(d));
  EXPECT_EQ(f.out[2].timestamp, 2048u);
  EXPECT_EQ(f.out[3].timestamp, 3072u);
  for (const aac_frame_t &o : f.out)
    EXPECT_TRUE(aac_adts_valid(o.data.data(), o.data.size()));

  latm_feeder_t two_per_element("410023203fc0");
  EXPECT_EQ(two_per_element.depay.subframes, 2u);
  two_per_element.send(0, true, latm_element({a, b}));
  ASSERT_EQ(two_per_element.out.size(), 2u);
  EXPECT_EQ(two_per_element.out[1].data, adts(b));
  EXPECT_EQ(two_per_element.out[1].timestamp, 1024u);
}

TEST(AacLatm, GathersAnElementOverPacketsAndDropsWhatALossCuts) {
  const bytes_t big = frame(900, 7);
  const bytes_t element = latm_element({big});
  const bytes_t head(element.begin(), element.begin() + 500), tail(element.begin() + 500, element.end());
  latm_feeder_t f;
  f.send(0, false, head);
  f.send(0, true, tail);
  ASSERT_EQ(f.out.size(), 1u);
  EXPECT_EQ(f.out[0].data, adts(big));

  latm_feeder_t g;
  g.send(0, false, head);
  g.seq++;
  g.lost++; // a middle part
  g.send(0, true, tail);
  g.send(1024, true, latm_element({frame(50, 1)}));
  ASSERT_EQ(g.out.size(), 1u);
  EXPECT_EQ(g.out[0].timestamp, 1024u);

  latm_feeder_t h;
  h.seq++;
  h.lost++; // the head
  h.send(0, true, tail);
  h.send(1024, true, latm_element({frame(50, 1)}));
  ASSERT_EQ(h.out.size(), 1u);
  EXPECT_EQ(h.out[0].timestamp, 1024u);

  latm_feeder_t bad;
  bad.send(0, true, {0x30, 0x21, 0x00}); // says 48 bytes, holds 2
  bad.send(1024, true, {0x00});          // a frame of no bytes
  bad.send(2048, true, {0xFF});          // a length that never ends
  EXPECT_TRUE(bad.out.empty());
  EXPECT_EQ(bad.depay.counts.broken, 3u);
}

// A LATM element that never ends holds no more than its bound: it is
// dropped, and what follows comes through.
TEST(AacLatm, DropsAnElementThatGrowsPastItsBound) {
  latm_feeder_t latm;
  const bytes_t piece(1400, 0x11);
  for (size_t i = 0; i < AAC_MAX_ELEMENT / piece.size() + 10; i++) {
    latm.send(0, false, piece);
    ASSERT_LE(latm.depay.pending.size(), AAC_MAX_ELEMENT);
  }
  latm.send(1024, true, latm_element({frame(50, 1)}));
  ASSERT_EQ(latm.out.size(), 1u);
  EXPECT_EQ(latm.out[0].timestamp, 1024u);
  EXPECT_GE(latm.depay.counts.broken, 1u);
}

TEST(AacLatm, TakesOnlyConfigurationsItCanRead) {
  aac_latm_t d;
  EXPECT_FALSE(aac_latm_init(&d, "cpresent=1;config=400023203fc0"));
  EXPECT_FALSE(aac_latm_init(&d, "config=400023203fc0")); // cpresent defaults to 1
  EXPECT_FALSE(aac_latm_init(&d, "cpresent=0"));
  EXPECT_FALSE(aac_latm_init(&d, "cpresent=0;config=c00023203fc0")); // audioMuxVersion 1
  EXPECT_FALSE(aac_latm_init(&d, "cpresent=0;config=4001"));         // cut short
  // As GStreamer's payloader writes it: an extension after the
  // AudioSpecificConfig, the buffer fullness cut short.
  ASSERT_TRUE(aac_latm_init(&d, "cpresent=0;config=40002320adca00"));
  EXPECT_EQ(d.config.rate_index, 3u);
  EXPECT_EQ(d.config.channels, 2u);
  EXPECT_EQ(d.subframes, 1u);
  EXPECT_EQ(d.other_data_bits, 0u);
  EXPECT_TRUE(aac_latm_init(&d, "cpresent=0;config=40002b103fc0"));
  EXPECT_EQ(d.config.rate_index, 11u); // 8 kHz
  EXPECT_EQ(d.config.channels, 1u);
}

TEST(AacGeneric, TakesNoPacketWithoutALayout) {
  aac_generic_t never_set_up;
  std::vector<aac_frame_t> out;
  aac_generic_push(&never_set_up, rtp_released(1, 0, true, generic_payload({frame(20, 1)})), &out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(never_set_up.counts.broken, 1u);
  aac_latm_t latm;
  EXPECT_FALSE(aac_latm_init(&latm, "cpresent=0;config=zz"));
  aac_latm_push(&latm, rtp_released(1, 0, true, latm_element({frame(20, 1)})), &out);
  EXPECT_TRUE(out.empty());
}

TEST(RtpFmtp, ReadsParametersAsSessionDescriptionsWriteThem) {
  using params_t = std::map<std::string, std::string>;
  const std::pair<const char *, params_t> cases[] = {
      {"96 packetization-mode=1;sprop-parameter-sets=Z0IAH+KQ,aM4G4g==;profile-level-id=42001f",
       {{"packetization-mode", "1"},
        {"sprop-parameter-sets", "Z0IAH+KQ,aM4G4g=="},
        {"profile-level-id", "42001f"}}},
      {"97 streamtype=5; profile-level-id=2; mode=AAC-hbr; config=1190; SizeLength=13 ;",
       {{"streamtype", "5"},
        {"profile-level-id", "2"},
        {"mode", "AAC-hbr"},
        {"config", "1190"},
        {"sizelength", "13"}}},
      {"cpresent=0;config=40002320adca00", {{"cpresent", "0"}, {"config", "40002320adca00"}}},
      {"96", {}},
      {"", {}},
      {"novalue;=x;a==b;;b=", {{"a", "=b"}, {"b", ""}}},
  };
  for (const auto &[text, expected] : cases)
    EXPECT_EQ(rtp_fmtp_parse(text), expected) << text;
  EXPECT_EQ(rtp_fmtp_get(rtp_fmtp_parse("a=1"), "b", "x"), "x");
}

} // namespace
