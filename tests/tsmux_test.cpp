// The transport stream writer: the packet layer checked byte by byte, and
// real encoded frames written as a segment that FFmpeg reads back.
#include <glib/gstdio.h>
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tsmux/tsmux.h"

namespace {

struct packet_t {
  bool start = false;
  uint16_t pid = 0;
  int continuity = 0;
  bool random_access = false;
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
        packet.random_access = (p[5] & 0x40) != 0;
        packet.has_pcr = (p[5] & 0x10) != 0;
        if (packet.has_pcr)
          packet.pcr_base = (uint64_t{p[6]} << 25) | (uint64_t{p[7]} << 17) | (uint64_t{p[8]} << 9) |
                            (uint64_t{p[9]} << 1) | (p[10] >> 7);
      }
      payload = 5 + length;
    }
    EXPECT_EQ(p[3] & 0x10, 0x10) << "every packet carries payload";
    packet.payload.assign(p + payload, p + TS_PACKET_SIZE);
    packets.push_back(packet);
  }
  return packets;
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
    EXPECT_EQ(packets[1].pid, 0x1000);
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
    EXPECT_EQ(pmt[12], 0x1B);
    if (audio) {
      EXPECT_EQ(pmt[17], 0x0F);
    }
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
    std::vector<uint8_t> frame(size);
    for (size_t i = 0; i < size; i++)
      frame[i] = static_cast<uint8_t>(i * 7 + 3);
    for (bool video : {true, false}) {
      std::vector<uint8_t> out;
      const uint64_t pts = 2 * GST_SECOND + size;
      if (video)
        ts_write_video(&mux, frame.data(), frame.size(), pts, pts - 40 * GST_MSECOND, true, &out);
      else
        ts_write_audio(&mux, frame.data(), frame.size(), pts, &out);
      std::vector<packet_t> packets = parse(out);
      ASSERT_FALSE(packets.empty());
      std::vector<uint8_t> pes;
      for (size_t i = 0; i < packets.size(); i++) {
        const packet_t &packet = packets[i];
        EXPECT_EQ(packet.pid, video ? 0x100 : 0x101);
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
        EXPECT_EQ(length, size <= 65535 - 8 ? 3 + 5 + size : 0);
      }
      ASSERT_EQ(pes.size(), header + size) << size;
      EXPECT_TRUE(std::equal(frame.begin(), frame.end(), pes.begin() + static_cast<long>(header))) << size;
    }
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
      ts_write_audio(&mux, map.data, map.size, GST_BUFFER_PTS(buffer), &out);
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
