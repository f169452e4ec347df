// The receive path's byte-level half on real packets: RTP captured from the
// test camera, depayloaded, timed and written by the transport stream
// writer, then decoded by FFmpeg without a single error.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "harness.h"
#include "rtp/aac_depay.h"
#include "rtp/h264_depay.h"
#include "rtp/sequence.h"
#include "rtp/timeline.h"
#include "tsmux/dts.h"
#include "tsmux/tsmux.h"
#include <csignal>

namespace {

struct captured_t {
  bool video = false;
  int64_t arrival_ns = 0;
  std::vector<uint8_t> bytes;
};

// Every RTP packet of both streams, in the order they came out of rtspsrc,
// and what each stream's caps say (fmtp parameters as caps fields).
struct capture_t {
  std::mutex lock;
  std::vector<captured_t> packets;
  std::map<bool, GstCaps *> caps; // by video
  GstElement *pipeline = nullptr;

  ~capture_t() {
    for (auto &[video, c] : caps)
      gst_caps_unref(c);
  }
};

GstFlowReturn on_sample(GstAppSink *sink, gpointer user) {
  auto *capture = static_cast<capture_t *>(user);
  g_autoptr(GstSample) sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr)
    return GST_FLOW_EOS;
  GstBuffer *buffer = gst_sample_get_buffer(sample);
  const bool video = g_object_get_data(G_OBJECT(sink), "video") != nullptr;
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    std::lock_guard<std::mutex> hold(capture->lock);
    capture->packets.push_back({video, g_get_monotonic_time() * 1000, {map.data, map.data + map.size}});
    gst_buffer_unmap(buffer, &map);
  }
  return GST_FLOW_OK;
}

void on_pad(GstElement *, GstPad *pad, gpointer user) {
  auto *capture = static_cast<capture_t *>(user);
  g_autoptr(GstCaps) caps = gst_pad_get_current_caps(pad);
  if (caps == nullptr)
    return;
  const gchar *media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
  const bool video = g_strcmp0(media, "video") == 0;
  GstElement *sink = gst_element_factory_make("appsink", nullptr);
  g_object_set(sink, "sync", FALSE, "max-buffers", 0, nullptr);
  g_object_set_data(G_OBJECT(sink), "video", video ? sink : nullptr);
  GstAppSinkCallbacks callbacks = {};
  callbacks.new_sample = on_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, capture, nullptr);
  gst_bin_add(GST_BIN(capture->pipeline), sink);
  gst_element_sync_state_with_parent(sink);
  g_autoptr(GstPad) sinkpad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkpad);
  std::lock_guard<std::mutex> hold(capture->lock);
  capture->caps[video] = gst_caps_ref(caps);
}

// The fmtp parameters among a stream's caps fields, as an fmtp value.
std::string fmtp_of(const GstCaps *caps) {
  const GstStructure *s = gst_caps_get_structure(caps, 0);
  std::string fmtp;
  for (int i = 0; i < gst_structure_n_fields(s); i++) {
    const gchar *name = gst_structure_nth_field_name(s, static_cast<guint>(i));
    const gchar *value = gst_structure_get_string(s, name);
    if (value != nullptr)
      fmtp += std::string(name) + "=" + value + ";";
  }
  return fmtp;
}

int caps_int(const GstCaps *caps, const char *field) {
  int value = 0;
  gst_structure_get_int(gst_caps_get_structure(caps, 0), field, &value);
  return value;
}

uint32_t caps_uint(const GstCaps *caps, const char *field) {
  guint value = 0;
  gst_structure_get_uint(gst_caps_get_structure(caps, 0), field, &value);
  return value;
}

// A camera's kind: its AAC packing, and B-frames or none.
struct camera_kind_t {
  const char *name;
  const char *audio;
  const char *bframes;
};

class RtpCapture : public ::testing::TestWithParam<camera_kind_t> {};

// What the library makes of a run of captured packets, written by the
// transport stream writer as one segment.
struct segment_t {
  std::vector<uint8_t> ts;
  size_t frames = 0;
  size_t audio_frames = 0;
  size_t keys = 0;
  std::vector<std::pair<int64_t, uint32_t>> video_times; // time and RTP timestamp of every frame
  uint64_t lost = 0;
  uint64_t broken = 0;
  rtp_alignment_t alignment = RTP_ALIGN_NONE;
};

// Depayloads packets as the receive path will, with the streams' caps.
segment_t depayload(capture_t &capture, const std::vector<captured_t> &packets, bool is_latm) {
  segment_t seg;
  const GstCaps *vcaps = capture.caps[true];
  const GstCaps *acaps = capture.caps[false];
  h264_depay_t video;
  const gchar *sprop = gst_structure_get_string(gst_caps_get_structure(vcaps, 0), "sprop-parameter-sets");
  EXPECT_TRUE(h264_depay_set_sprop(&video, sprop != nullptr ? sprop : ""));
  aac_generic_t generic;
  aac_latm_t latm;
  const std::string afmtp = fmtp_of(acaps);
  EXPECT_TRUE(is_latm ? aac_latm_init(&latm, afmtp) : aac_generic_init(&generic, afmtp)) << afmtp;
  const auto audio_rate = static_cast<uint32_t>(caps_int(acaps, "clock-rate"));
  rtp_sequence_t vseq;
  rtp_sequence_t aseq;
  rtp_sequence_init(&vseq, 90000);
  rtp_sequence_init(&aseq, audio_rate);
  rtp_timeline_t timeline;
  rtp_timeline_add(&timeline, 90000);
  rtp_timeline_add(&timeline, audio_rate);
  rtp_timeline_rtp_info(&timeline, 0, caps_uint(vcaps, "clock-base"));
  rtp_timeline_rtp_info(&timeline, 1, caps_uint(acaps, "clock-base"));

  ts_muxer_t mux;
  mux.audio = true;
  dts_clock_t dts;
  ts_write_tables(&mux, &seg.ts);
  for (const captured_t &c : packets) {
    std::vector<rtp_arrival_t> released;
    EXPECT_TRUE(
        rtp_sequence_push(c.video ? &vseq : &aseq, c.bytes.data(), c.bytes.size(), c.arrival_ns, &released));
    for (const rtp_arrival_t &a : released) {
      if (c.video) {
        std::vector<h264_access_unit_t> units;
        h264_depay_push(&video, a, &units);
        for (const h264_access_unit_t &u : units) {
          int64_t pts = 0;
          EXPECT_TRUE(rtp_timeline_pts(&timeline, 0, u.timestamp, u.arrival_ns, &pts));
          const auto at = static_cast<uint64_t>(pts) + 1000000000;
          const int64_t decode = dts_next(&dts, at, 0, u.data.data(), u.data.size());
          ts_write_video(&mux, u.data.data(), u.data.size(), at, decode, u.key, &seg.ts);
          seg.frames++;
          seg.keys += u.key ? 1 : 0;
          seg.video_times.emplace_back(pts, u.timestamp);
        }
      } else {
        std::vector<aac_frame_t> out;
        if (is_latm)
          aac_latm_push(&latm, a, &out);
        else
          aac_generic_push(&generic, a, &out);
        for (const aac_frame_t &f : out) {
          int64_t pts = 0;
          if (!rtp_timeline_pts(&timeline, 1, f.timestamp, f.arrival_ns, &pts) || seg.frames == 0)
            continue; // before the first picture
          EXPECT_TRUE(ts_write_audio(&mux, f.data.data(), f.data.size(),
                                     static_cast<uint64_t>(pts) + 1000000000, &seg.ts));
          seg.audio_frames++;
        }
      }
    }
  }
  seg.lost = vseq.counts.lost + aseq.counts.lost;
  seg.broken = video.counts.broken;
  seg.alignment = timeline.streams[1].alignment;
  return seg;
}

// FFmpeg decodes the segment to its end (without a word unless damaged
// pictures were kept, which it conceals), and finds every frame in it.
// Returns the checksum of every picture decoded, by RTP timestamp.
std::map<uint32_t, std::string> check_decodes(const std::string &path, const segment_t &seg,
                                              bool damaged = false) {
  write_file(path, std::string(seg.ts.begin(), seg.ts.end()));
  std::string errors;
  EXPECT_EQ(
      run_command({"/usr/bin/ffmpeg", "-v", "warning", "-nostdin", "-i", path, "-f", "null", "-"}, &errors),
      0);
  if (!damaged) {
    EXPECT_EQ(errors, "") << "ffmpeg decoding " << path;
  }
  // ffprobe lists every stream twice, in the program and on its own.
  const std::map<std::string, long> packets = probe_packets(path);
  EXPECT_EQ(packets.count("h264") ? packets.at("h264") : 0, 2 * static_cast<long>(seg.frames)) << path;
  EXPECT_EQ(packets.count("aac") ? packets.at("aac") : 0, 2 * static_cast<long>(seg.audio_frames)) << path;
  std::string lines;
  EXPECT_EQ(run_command({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-i", path, "-map", "0:v:0", "-f",
                         "framemd5", "-"},
                        &lines),
            0);
  std::vector<std::string> sums;
  g_auto(GStrv) split = g_strsplit(lines.c_str(), "\n", -1);
  for (gchar **l = split; *l != nullptr; l++) {
    if (**l == '#' || **l == '\0')
      continue;
    const gchar *last = strrchr(*l, ',');
    if (last == nullptr)
      continue;
    std::string sum(last + 1);
    sum.erase(0, sum.find_first_not_of(' '));
    sums.push_back(sum);
  }
  // Pictures come out of the decoder in the order they are shown.
  std::vector<std::pair<int64_t, uint32_t>> shown = seg.video_times;
  std::sort(shown.begin(), shown.end());
  std::map<uint32_t, std::string> by_timestamp;
  EXPECT_EQ(sums.size(), shown.size()) << path;
  for (size_t i = 0; i < sums.size() && i < shown.size(); i++)
    by_timestamp[shown[i].second] = sums[i];
  return by_timestamp;
}

TEST_P(RtpCapture, CameraPacketsWholeOrDamagedDepayloadIntoASegmentFfmpegDecodes) {
  if (!g_file_test("/usr/bin/ffmpeg", G_FILE_TEST_IS_EXECUTABLE))
    GTEST_SKIP() << "ffmpeg is not installed";
  gst_init(nullptr, nullptr);
  const std::string audio_kind = GetParam().audio;
  const std::string dir = make_tmpdir("rtp-capture");
  child_t cam;
  const std::string url = start_testcam(
      cam, dir, "cam", {"--audio", audio_kind, "--gop", "0.5", "--bframes", GetParam().bframes});
  ASSERT_FALSE(url.empty()) << cam.err();

  capture_t capture;
  capture.pipeline = gst_pipeline_new(nullptr);
  GstElement *src = gst_element_factory_make("rtspsrc", nullptr);
  g_object_set(src, "location", url.c_str(), "latency", 100, nullptr);
  gst_bin_add(GST_BIN(capture.pipeline), src);
  g_signal_connect(src, "pad-added", G_CALLBACK(on_pad), &capture);
  ASSERT_NE(gst_element_set_state(capture.pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  const bool enough = wait_for(
      [&] {
        std::lock_guard<std::mutex> hold(capture.lock);
        return std::count_if(capture.packets.begin(), capture.packets.end(),
                             [](const captured_t &c) { return !c.video; }) >= 120;
      },
      20);
  gst_element_set_state(capture.pipeline, GST_STATE_NULL);
  gst_object_unref(capture.pipeline);
  cam.signal(SIGTERM);
  cam.wait_exit(5);
  ASSERT_TRUE(enough) << "packets: " << capture.packets.size();
  ASSERT_EQ(capture.caps.size(), 2u);

  const std::vector<captured_t> clean = capture.packets;
  const segment_t whole = depayload(capture, clean, audio_kind == "aac-latm");
  EXPECT_EQ(whole.lost, 0u);
  EXPECT_EQ(whole.broken, 0u);
  EXPECT_GE(whole.keys, 2u);
  EXPECT_GE(whole.frames, 25u);
  EXPECT_GE(whole.audio_frames, 50u);
  EXPECT_EQ(whole.alignment, RTP_ALIGN_RTP_INFO);
  const std::map<uint32_t, std::string> pictures = check_decodes(dir + "/clean.ts", whole);

  // The same packets with some lost and some swapped, as a lossy network
  // delivers them: what is handed on still decodes without an error.
  std::vector<captured_t> damaged = clean;
  size_t dropped = 0;
  std::map<bool, size_t> counter;
  for (size_t i = 0; i < damaged.size(); i++) {
    const size_t n = counter[damaged[i].video]++;
    if (n % 23 == 7) {
      for (size_t j = i + 1; j < damaged.size(); j++) {
        if (damaged[j].video == damaged[i].video) {
          std::swap(damaged[i].bytes, damaged[j].bytes);
          break;
        }
      }
    }
  }
  counter.clear();
  std::vector<captured_t> lossy;
  size_t dropped_video = 0;
  bool have_first_loss = false;
  uint32_t first_loss = 0; // RTP time of the first video packet lost
  for (captured_t &c : damaged) {
    if (counter[c.video]++ % 71 == 40) {
      dropped++;
      if (c.video && c.bytes.size() >= 12) {
        dropped_video++;
        if (!have_first_loss)
          first_loss = (uint32_t{c.bytes[4]} << 24) | (uint32_t{c.bytes[5]} << 16) |
                       (uint32_t{c.bytes[6]} << 8) | c.bytes[7];
        have_first_loss = true;
      }
      continue;
    }
    lossy.push_back(std::move(c));
  }
  const segment_t hurt = depayload(capture, lossy, audio_kind == "aac-latm");
  EXPECT_EQ(hurt.lost, dropped);
  EXPECT_GE(hurt.keys, 1u);
  // A lost packet costs at most the frame it carried a part of: the frames
  // after it are kept.
  EXPECT_LE(hurt.frames, whole.frames);
  EXPECT_GE(hurt.frames + dropped_video, whole.frames);
  // Every picture handed on decodes; those before the first loss (and
  // before any frame that could refer to it) are the very ones decoded from
  // the whole stream.
  ASSERT_TRUE(have_first_loss);
  const std::map<uint32_t, std::string> survivors = check_decodes(dir + "/lossy.ts", hurt, true);
  size_t compared = 0;
  for (const auto &[timestamp, sum] : survivors) {
    auto it = pictures.find(timestamp);
    ASSERT_NE(it, pictures.end()) << timestamp;
    if (static_cast<int32_t>(first_loss - timestamp) <= 4 * 3600)
      continue;
    compared++;
    EXPECT_EQ(sum, it->second) << "picture at RTP time " << timestamp;
  }
  EXPECT_GT(compared, 0u);
  if (!HasFailure())
    remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Camera, RtpCapture,
                         ::testing::Values(camera_kind_t{"Generic", "aac-generic", "0"},
                                           camera_kind_t{"Latm", "aac-latm", "0"},
                                           camera_kind_t{"GenericBFrames", "aac-generic", "2"}),
                         [](const ::testing::TestParamInfo<camera_kind_t> &param) {
                           return param.param.name;
                         });

} // namespace
