// The transport stream writer: the packet layer checked byte by byte, and
// real encoded frames written as a segment that FFmpeg reads back.
#include <glib/gstdio.h>
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tsmux/aac.h"
#include "tsmux/tsmux.h"

namespace {

struct packet_t {
  bool start = false;
  uint16_t pid = 0;
  int continuity = 0;
  bool random_access = false;
  bool discontinuity = false;
  bool has_payload = false;
  bool has_pcr = false;
  uint64_t pcr_base = 0;
  std::vector<uint8_t> payload;
};

// Reads transport packets back; fails the test on a malformed one.
std::vector<packet_t> parse(const std::vector<uint8_t> &bytes) {
  std::vector<packet_t> packets;
  EXPECT_EQ(bytes.size() % TS_PACKET_SIZE, 0u);
  for (size_t at = 0; at + TS_PACKET_SIZE <= bytes.size(); at += TS_PACKET_SIZE) {
    const uint8_t *p = bytes.data() + at;
    EXPECT_EQ(p[0], 0x47) << "packet at " << at;
    packet_t packet;
    packet.start = (p[1] & 0x40) != 0;
    packet.pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    packet.continuity = p[3] & 0x0F;
    size_t payload = 4;
    if ((p[3] & 0x20) != 0) {
      size_t length = p[4];
      EXPECT_LE(length, 183u);
      if (length > 0) {
        packet.discontinuity = (p[5] & 0x80) != 0;
        packet.random_access = (p[5] & 0x40) != 0;
        packet.has_pcr = (p[5] & 0x10) != 0;
        if (packet.has_pcr)
          packet.pcr_base = (uint64_t{p[6]} << 25) | (uint64_t{p[7]} << 17) | (uint64_t{p[8]} << 9) |
                            (uint64_t{p[9]} << 1) | (p[10] >> 7);
      }
      payload = 5 + length;
    }
    packet.has_payload = (p[3] & 0x10) != 0;
    if (!packet.has_payload) {
      EXPECT_EQ(payload, TS_PACKET_SIZE) << "a packet without payload is all adaptation field";
    } else {
      packet.payload.assign(p + payload, p + TS_PACKET_SIZE);
    }
    packets.push_back(packet);
  }
  return packets;
}

// size bytes of ADTS frames (stereo AAC, 48 kHz), each starting with a
// channel pair element; at least 8 bytes.
std::vector<uint8_t> adts_frames(size_t size) {
  std::vector<uint8_t> out;
  while (out.size() < size) {
    size_t length = std::min<size_t>(size - out.size(), 4000);
    if (size - out.size() - length < 8 && size - out.size() > length)
      length -= 8; // leave room for a whole last frame
    const uint8_t header[] = {0xFF,
                              0xF1,
                              0x4C, // LC, 48 kHz, channel configuration 2 (high bit 0)
                              static_cast<uint8_t>(0x80 | (length >> 11)),
                              static_cast<uint8_t>(length >> 3),
                              static_cast<uint8_t>(((length & 7) << 5) | 0x1F),
                              0xFC};
    out.insert(out.end(), std::begin(header), std::end(header));
    out.push_back(0x21); // channel pair element, tag 0
    for (size_t i = 8; i < length; i++)
      out.push_back(static_cast<uint8_t>(i * 5 + 1));
  }
  return out;
}

uint64_t pes_timestamp(const uint8_t *t) {
  return (uint64_t{static_cast<uint8_t>(t[0] & 0x0E)} << 29) | (uint64_t{t[1]} << 22) |
         (uint64_t{static_cast<uint8_t>(t[2] & 0xFE)} << 14) | (uint64_t{t[3]} << 7) | (t[4] >> 1);
}

TEST(TsMux, Crc32IsTheMpeg2One) {
  const std::string check = "123456789";
  EXPECT_EQ(ts_crc32(reinterpret_cast<const uint8_t *>(check.data()), check.size()), 0x0376E6E7u);
}

TEST(TsMux, TablesNameTheProgramAndItsStreams) {
  for (bool audio : {false, true}) {
    ts_muxer_t mux;
    mux.audio = audio;
    std::vector<uint8_t> out;
    ts_write_tables(&mux, &out);
    std::vector<packet_t> packets = parse(out);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].pid, 0);
    EXPECT_EQ(packets[1].pid, 0x20);
    for (const auto &packet : packets) {
      EXPECT_TRUE(packet.start);
      // pointer field, then the section; its CRC covers it all.
      const uint8_t *section = packet.payload.data() + 1;
      size_t length = ((section[1] & 0x0F) << 8) | section[2];
      EXPECT_EQ(ts_crc32(section, 3 + length), 0u) << "pid " << packet.pid;
    }
    const uint8_t *pmt = packets[1].payload.data() + 1;
    size_t length = ((pmt[1] & 0x0F) << 8) | pmt[2];
    // 9 bytes after the length field, 5 per stream, 4 of CRC.
    EXPECT_EQ(length, 9u + 5u * (audio ? 2 : 1) + 4u);
    EXPECT_EQ(((pmt[8] & 0x1F) << 8) | pmt[9], 0x41) << "the clock reference rides on the video";
    EXPECT_EQ(pmt[12], 0x1B);
    EXPECT_EQ(((pmt[13] & 0x1F) << 8) | pmt[14], 0x41);
    if (audio) {
      EXPECT_EQ(pmt[17], 0x0F);
      EXPECT_EQ(((pmt[18] & 0x1F) << 8) | pmt[19], 0x42);
    }
    // The PAT points at the PMT.
    const uint8_t *pat = packets[0].payload.data() + 1;
    EXPECT_EQ(((pat[10] & 0x1F) << 8) | pat[11], 0x20);
  }
}

// PES packets of every size come out whole: payload bytes in order,
// continuity counting per stream, the first packet flagged, stuffing only in
// the adaptation field, the clock reference and random access flag on a
// video frame's first packet.
TEST(TsMux, AccessUnitsOfEverySizeArePacketizedWhole) {
  ts_muxer_t mux;
  mux.audio = true;
  std::map<uint16_t, int> next_continuity;
  for (size_t size : {size_t{1}, size_t{150}, size_t{165}, size_t{166}, size_t{167}, size_t{168}, size_t{350},
                      size_t{70000}}) {
    for (bool video : {true, false}) {
      std::vector<uint8_t> frame(size);
      for (size_t i = 0; i < size; i++)
        frame[i] = static_cast<uint8_t>(i * 7 + 3);
      if (!video)
        frame = adts_frames(std::max<size_t>(size, 8));
      std::vector<uint8_t> out;
      const uint64_t pts = 2 * GST_SECOND + size;
      if (video)
        ts_write_video(&mux, frame.data(), frame.size(), pts, pts - 40 * GST_MSECOND, true, &out);
      else
        EXPECT_TRUE(ts_write_audio(&mux, frame.data(), frame.size(), pts, &out));
      std::vector<packet_t> packets = parse(out);
      ASSERT_FALSE(packets.empty());
      std::vector<uint8_t> pes;
      for (size_t i = 0; i < packets.size(); i++) {
        const packet_t &packet = packets[i];
        EXPECT_EQ(packet.pid, video ? 0x41 : 0x42);
        EXPECT_EQ(packet.start, i == 0);
        if (next_continuity.count(packet.pid) != 0) {
          EXPECT_EQ(packet.continuity, next_continuity[packet.pid]) << size;
        }
        next_continuity[packet.pid] = (packet.continuity + 1) & 0x0F;
        EXPECT_EQ(packet.has_pcr, video && i == 0);
        EXPECT_EQ(packet.random_access, video && i == 0);
        pes.insert(pes.end(), packet.payload.begin(), packet.payload.end());
      }
      ASSERT_GE(pes.size(), 9u);
      EXPECT_EQ(pes[0], 0);
      EXPECT_EQ(pes[1], 0);
      EXPECT_EQ(pes[2], 1);
      EXPECT_EQ(pes[3], video ? 0xE0 : 0xC0);
      size_t header = 9 + pes[8];
      uint64_t written_pts = pes_timestamp(&pes[9]);
      EXPECT_EQ(written_pts, (pts / 100000 * 9 + (pts % 100000) * 9 / 100000) + 90000);
      if (video) {
        EXPECT_EQ(pes[7], 0xC0) << "PTS and DTS";
        EXPECT_EQ(pes_timestamp(&pes[14]), written_pts - 3600);
        EXPECT_EQ(packets[0].pcr_base, written_pts - 3600 - 9000);
        // An access unit delimiter was put in front.
        const std::vector<uint8_t> delimiter = {0, 0, 0, 1, 9, 0xF0};
        EXPECT_TRUE(std::equal(delimiter.begin(), delimiter.end(), pes.begin() + static_cast<long>(header)));
        header += delimiter.size();
      } else {
        size_t length = (pes[4] << 8) | pes[5];
        EXPECT_EQ(length, frame.size() <= 65535 - 8 ? 3 + 5 + frame.size() : 0);
      }
      ASSERT_EQ(pes.size(), header + frame.size()) << size;
      EXPECT_TRUE(std::equal(frame.begin(), frame.end(), pes.begin() + static_cast<long>(header))) << size;
    }
  }
}

// An H.264 NAL unit of the given type with a 4-byte start code, or a 3-byte
// one.
std::vector<uint8_t> nal(uint8_t type, size_t payload, bool long_code = true) {
  std::vector<uint8_t> unit = {0, 0, 1, static_cast<uint8_t>(0x60 | type)};
  if (long_code)
    unit.insert(unit.begin(), 0);
  for (size_t i = 0; i < payload; i++)
    unit.push_back(static_cast<uint8_t>(0x80 | (i & 0x3F)));
  return unit;
}

std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>> &parts) {
  std::vector<uint8_t> all;
  for (const auto &part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The elementary stream bytes of the PES packets of one PID.
std::vector<uint8_t> video_payload(const std::vector<uint8_t> &out) {
  std::vector<uint8_t> pes;
  for (const packet_t &packet : parse(out))
    if (packet.pid == 0x41)
      pes.insert(pes.end(), packet.payload.begin(), packet.payload.end());
  if (pes.size() < 9)
    return {};
  return std::vector<uint8_t>(pes.begin() + 9 + pes[8], pes.end());
}

// Every access unit starts with exactly one delimiter: one is added where
// the unit has none before its first slice, and the unit's own is moved to
// the front where parameter sets were put before it.
TEST(TsMux, EveryAccessUnitStartsWithOneDelimiter) {
  const std::vector<uint8_t> added = {0, 0, 0, 1, 9, 0xF0};
  const auto aud = nal(9, 1);
  const auto sps = nal(7, 12);
  const auto pps = nal(8, 4);
  const auto sei = nal(6, 8);
  const auto idr = nal(5, 300);
  const auto slice = nal(1, 200);
  struct {
    const char *name;
    std::vector<uint8_t> unit;
    std::vector<uint8_t> written;
  } cases[] = {
      {"slice alone", idr, concat({added, idr})},
      {"parameter sets, no delimiter", concat({sps, pps, idr}), concat({added, sps, pps, idr})},
      {"delimiter first", concat({aud, sps, pps, idr}), concat({aud, sps, pps, idr})},
      {"delimiter after parameter sets", concat({sps, pps, aud, idr}), concat({aud, sps, pps, idr})},
      {"delimiter after SEI, short start codes",
       concat({nal(6, 8, false), nal(9, 1, false), nal(1, 50, false)}),
       concat({nal(9, 1, false), nal(6, 8, false), nal(1, 50, false)})},
      {"delimiter only after the slice", concat({sei, slice, aud}), concat({added, sei, slice, aud})},
  };
  for (const auto &c : cases) {
    ts_muxer_t mux;
    std::vector<uint8_t> out;
    ts_write_video(&mux, c.unit.data(), c.unit.size(), GST_SECOND, GST_SECOND, true, &out);
    EXPECT_EQ(video_payload(out), c.written) << c.name;
  }
}

// A muxer writes one session: the first packet of each stream (tables
// included) carries the discontinuity indicator, later ones do not, in the
// session's next segments neither.
TEST(TsMux, ASessionsFirstPacketsAreMarkedDiscontinuous) {
  ts_muxer_t mux;
  mux.audio = true;
  const auto frame = concat({nal(5, 400)});
  const auto audio = adts_frames(300);
  std::map<uint16_t, std::vector<bool>> marks; // per PID, in order
  for (int segment = 0; segment < 2; segment++) {
    std::vector<uint8_t> out;
    ts_write_tables(&mux, &out);
    for (int i = 0; i < 3; i++) {
      uint64_t t =
          GST_SECOND * (1 + static_cast<uint64_t>(segment)) + static_cast<uint64_t>(i) * 40 * GST_MSECOND;
      ts_write_video(&mux, frame.data(), frame.size(), t, static_cast<int64_t>(t), i == 0, &out);
      ASSERT_TRUE(ts_write_audio(&mux, audio.data(), audio.size(), t, &out));
    }
    for (const packet_t &packet : parse(out))
      marks[packet.pid].push_back(packet.discontinuity);
  }
  ASSERT_EQ(marks.size(), 4u);
  for (const auto &[pid, flags] : marks) {
    ASSERT_GE(flags.size(), 2u);
    EXPECT_TRUE(flags[0]) << "pid " << pid;
    EXPECT_EQ(std::count(flags.begin(), flags.end(), true), 1) << "pid " << pid;
  }
}

// The clock reference comes at least every 100 ms, never goes back, and
// never passes the decoding time of a video frame written after it,
// whatever the frame rate and over gaps; with audio in between too.
TEST(TsMux, ClockReferenceAtLeastEvery100Milliseconds) {
  struct event_t {
    bool video;
    int64_t ms;
  };
  auto video_at = [](std::vector<int64_t> times) {
    std::vector<event_t> events;
    for (int64_t t : times)
      events.push_back({true, t});
    return events;
  };
  std::vector<int64_t> five_fps, variable, gap;
  for (int64_t i = 0; i < 20; i++)
    five_fps.push_back(i * 200);
  for (int64_t i = 0, t = 0; i < 20; i++, t += i % 2 == 0 ? 40 : 160)
    variable.push_back(t);
  for (int64_t i = 0; i < 20; i++)
    gap.push_back(i * 40 + (i >= 10 ? 1500 : 0));
  // 5 fps video and 21.33 ms audio frames, audio up to 60 ms ahead.
  std::vector<event_t> with_audio;
  for (int64_t i = 0, a = 0; i < 15; i++) {
    with_audio.push_back({true, i * 200});
    for (; a * 1024 * 1000 / 48000 < i * 200 + 260; a++)
      with_audio.push_back({false, a * 1024 * 1000 / 48000});
  }
  // 25 fps video that comes late against its audio: with each frame, the
  // audio frames up to lead ms after it (video late by 0.5 s; 2.5 s, as
  // after a camera's restart).
  auto late_video = [](int64_t lead) {
    std::vector<event_t> events;
    for (int64_t i = 0, a = 0; i < 100; i++) {
      for (; a * 1024 * 1000 / 48000 < i * 40 + lead; a++)
        events.push_back({false, a * 1024 * 1000 / 48000});
      events.push_back({true, i * 40});
    }
    return events;
  };
  const std::pair<const char *, std::vector<event_t>> cases[] = {
      {"5 fps", video_at(five_fps)},         {"variable frame rate", video_at(variable)},
      {"1.5 s gap", video_at(gap)},          {"5 fps with audio ahead", with_audio},
      {"video 0.5 s late", late_video(500)}, {"video 2.5 s late", late_video(2500)},
  };
  const auto frame = nal(1, 100);
  const auto audio = adts_frames(200);
  for (const auto &[name, events] : cases) {
    ts_muxer_t mux;
    mux.audio = true;
    std::vector<uint8_t> out;
    ts_write_tables(&mux, &out);
    for (const event_t &e : events) {
      uint64_t t = static_cast<uint64_t>(e.ms) * GST_MSECOND;
      if (e.video)
        ts_write_video(&mux, frame.data(), frame.size(), t, static_cast<int64_t>(t), false, &out);
      else
        ASSERT_TRUE(ts_write_audio(&mux, audio.data(), audio.size(), t, &out));
    }
    std::vector<uint64_t> pcrs;
    int checked = 0;
    // A packet with a payload counts on from the stream's previous one; a
    // packet with none repeats its counter.
    std::map<uint16_t, int> last_counter;
    for (const packet_t &packet : parse(out)) {
      if (last_counter.count(packet.pid) != 0) {
        const int expected =
            packet.has_payload ? (last_counter[packet.pid] + 1) & 0x0F : last_counter[packet.pid];
        EXPECT_EQ(packet.continuity, expected) << name << " pid " << packet.pid;
      }
      last_counter[packet.pid] = packet.continuity;
      if (packet.has_pcr) {
        EXPECT_EQ(packet.pid, 0x41) << name;
        if (!pcrs.empty()) {
          EXPECT_GE(packet.pcr_base, pcrs.back()) << name;
          EXPECT_LE(packet.pcr_base - pcrs.back(), 9000u) << name << " after " << pcrs.back() - 90000;
        }
        pcrs.push_back(packet.pcr_base);
      }
      if (packet.start && packet.pid == 0x41) {
        ASSERT_FALSE(pcrs.empty());
        EXPECT_GE(pes_timestamp(&packet.payload[9]), pcrs.back() + 1) << name;
        checked++;
      }
    }
    EXPECT_EQ(checked, std::count_if(events.begin(), events.end(), [](const event_t &e) { return e.video; }));
  }
}

// A timeline that goes back by seconds (a camera's new one within the
// session) takes the clock reference along at once; small steps back
// never do.
TEST(TsMux, ClockReferenceFollowsATimelineThatStartsAgain) {
  ts_muxer_t mux;
  const auto frame = nal(1, 100);
  std::vector<uint8_t> out;
  const int64_t times_ms[] = {10000, 10040, 10030, 10080, 3000, 3040};
  for (int64_t ms : times_ms) {
    uint64_t t = static_cast<uint64_t>(ms) * GST_MSECOND;
    ts_write_video(&mux, frame.data(), frame.size(), t, static_cast<int64_t>(t), false, &out);
  }
  std::vector<uint64_t> pcrs;
  for (const packet_t &packet : parse(out))
    if (packet.has_pcr)
      pcrs.push_back(packet.pcr_base);
  // 90 kHz, a second late, 100 ms ahead of decoding.
  const std::vector<uint64_t> expected = {981000, 984600, 984600, 988200, 351000, 354600};
  EXPECT_EQ(pcrs, expected);
}

// The first frame of libavcodec's AAC encoder: a fill element with its
// name, then the channel pair.
const std::vector<uint8_t> FIRST_FRAME = {0xde, 0x02, 0x00, 0x4c, 0x61, 0x76, 0x63, 0x35,
                                          0x39, 0x2e, 0x33, 0x37, 0x2e, 0x31, 0x30, 0x30,
                                          0x00, 0x42, 0x55, 0x29, 0xcb, 0x65, 0x3a, 0x09};

// An ADTS header for a frame with this payload and channel configuration.
std::vector<uint8_t> with_adts(const std::vector<uint8_t> &payload, unsigned channels) {
  size_t length = payload.size() + 7;
  std::vector<uint8_t> frame = {0xFF,
                                0xF1,
                                static_cast<uint8_t>(0x4C | (channels >> 2)),
                                static_cast<uint8_t>(((channels & 3) << 6) | (length >> 11)),
                                static_cast<uint8_t>(length >> 3),
                                static_cast<uint8_t>(((length & 7) << 5) | 0x1F),
                                0xFC};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// Only whole, valid AAC frames are written; a frame with a LATM length
// prefix left in front of it (what the depayloader passes on first) is not.
TEST(TsMux, AudioThatIsNoAacFrameIsNotWritten) {
  std::vector<uint8_t> first = FIRST_FRAME;
  first.resize(288, 0);
  std::vector<uint8_t> prefixed = {0xFF, 0x21};
  prefixed.insert(prefixed.end(), first.begin(), first.end());
  std::vector<uint8_t> mono = {0x00, 0x11, 0x22, 0x33}; // single channel element
  std::vector<uint8_t> two = concat({with_adts(first, 2), with_adts(first, 2)});
  std::vector<uint8_t> cut = with_adts(first, 2);
  cut.resize(cut.size() - 1);
  std::vector<uint8_t> bad_sync = with_adts(first, 2);
  bad_sync[1] = 0xE1;
  const std::tuple<const char *, std::vector<uint8_t>, bool> cases[] = {
      {"first frame of the encoder", with_adts(first, 2), true},
      {"two frames", two, true},
      {"mono", with_adts(mono, 1), true},
      {"LATM length prefix left in", with_adts(prefixed, 2), false},
      {"channel pair in a mono stream", with_adts(first, 1), false},
      {"single channel in a stereo stream", with_adts(mono, 2), false},
      {"frame cut short", cut, false},
      {"no syncword", bad_sync, false},
      {"raw frame without header", first, false},
      {"empty", {}, false},
  };
  for (const auto &[name, data, valid] : cases) {
    EXPECT_EQ(aac_adts_valid(data.data(), data.size()), valid) << name;
    ts_muxer_t mux;
    mux.audio = true;
    std::vector<uint8_t> out;
    EXPECT_EQ(ts_write_audio(&mux, data.data(), data.size(), GST_SECOND, &out), valid) << name;
    EXPECT_EQ(out.empty(), !valid) << name;
  }
}

// Encodes some frames of a test picture and some AAC, writes them as a
// segment does, and has FFmpeg decode it all without a complaint.
TEST(TsMux, EncodedFramesMakeASegmentFfmpegDecodes) {
  if (!g_file_test("/usr/bin/ffmpeg", G_FILE_TEST_IS_EXECUTABLE))
    GTEST_SKIP() << "ffmpeg is not installed";
  g_autoptr(GError) err = nullptr;
  g_autoptr(GstElement) pipeline = gst_parse_launch(
      "videotestsrc num-buffers=50 ! video/x-raw,format=I420,width=320,height=240,framerate=25/1 ! "
      "x264enc key-int-max=25 tune=zerolatency ! h264parse config-interval=-1 ! "
      "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=video sync=false "
      "audiotestsrc num-buffers=94 samplesperbuffer=1024 ! audio/x-raw,rate=48000 ! avenc_aac ! aacparse ! "
      "audio/mpeg,stream-format=adts ! appsink name=audio sync=false",
      &err);
  if (pipeline == nullptr)
    GTEST_SKIP() << "cannot encode here: " << (err != nullptr ? err->message : "");
  ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_ASYNC);
  ts_muxer_t mux;
  mux.audio = true;
  std::vector<uint8_t> out;
  ts_write_tables(&mux, &out);
  g_autoptr(GstElement) video = gst_bin_get_by_name(GST_BIN(pipeline), "video");
  g_autoptr(GstElement) audio = gst_bin_get_by_name(GST_BIN(pipeline), "audio");
  int frames = 0;
  int keys = 0;
  int audio_frames = 0;
  bool video_done = false;
  bool audio_done = false;
  // Interleaved as they come: one video frame, then the audio up to it.
  while (!video_done || !audio_done) {
    GstClockTime video_pts = GST_CLOCK_TIME_NONE;
    if (!video_done) {
      g_autoptr(GstSample) sample = gst_app_sink_try_pull_sample(GST_APP_SINK(video), 5 * GST_SECOND);
      if (sample == nullptr) {
        video_done = true;
      } else {
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
        bool key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
        video_pts = GST_BUFFER_PTS(buffer);
        GstClockTime dts = GST_BUFFER_DTS_IS_VALID(buffer) ? GST_BUFFER_DTS(buffer) : video_pts;
        ts_write_video(&mux, map.data, map.size, video_pts, dts, key, &out);
        gst_buffer_unmap(buffer, &map);
        frames++;
        keys += key ? 1 : 0;
      }
    }
    while (!audio_done) {
      g_autoptr(GstSample) sample = gst_app_sink_try_pull_sample(GST_APP_SINK(audio), 5 * GST_SECOND);
      if (sample == nullptr) {
        audio_done = true;
        break;
      }
      GstBuffer *buffer = gst_sample_get_buffer(sample);
      GstMapInfo map;
      ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
      EXPECT_TRUE(ts_write_audio(&mux, map.data, map.size, GST_BUFFER_PTS(buffer), &out));
      gst_buffer_unmap(buffer, &map);
      audio_frames++;
      if (!video_done && GST_BUFFER_PTS(buffer) > video_pts)
        break;
    }
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  ASSERT_EQ(frames, 50);
  ASSERT_EQ(keys, 2);
  ASSERT_GT(audio_frames, 80);

  g_autofree gchar *dir = g_dir_make_tmp("vidstow-tsmux-XXXXXX", nullptr);
  std::string path = std::string(dir) + "/segment.ts";
  ASSERT_TRUE(g_file_set_contents(path.c_str(), reinterpret_cast<const gchar *>(out.data()),
                                  static_cast<gssize>(out.size()), nullptr));
  std::string command =
      "/usr/bin/ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames "
      "-of csv=p=0 '" +
      path + "' 2>&1; /usr/bin/ffmpeg -v error -nostdin -i '" + path + "' -f null - 2>&1";
  g_autofree gchar *output = nullptr;
  gint status = -1;
  ASSERT_TRUE(g_spawn_command_line_sync(("/bin/sh -c \"" + command + "\"").c_str(), &output, nullptr, &status,
                                        nullptr));
  std::string said = output != nullptr ? output : "";
  EXPECT_NE(said.find("h264,50"), std::string::npos) << said;
  EXPECT_NE(said.find("aac," + std::to_string(audio_frames)), std::string::npos) << said;
  // Nothing but the two stream lines (ffprobe lists each stream twice: in
  // its program and on its own).
  std::string rest = said;
  for (const std::string &line : {std::string("h264,50\n"), "aac," + std::to_string(audio_frames) + "\n"})
    while (rest.find(line) != std::string::npos)
      rest.erase(rest.find(line), line.size());
  rest.erase(std::remove(rest.begin(), rest.end(), '\n'), rest.end());
  EXPECT_EQ(rest, "") << said;
  g_unlink(path.c_str());
  g_rmdir(dir);
}

} // namespace
