// The pipeline's launch description and the segment pattern.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/pipeline.h"

namespace {

const std::string HEAD =
    "rtspsrc name=src timeout=20000000 tcp-timeout=20000000 latency=50 do-retransmission=false ";

struct DescriptionTest : ::testing::Test {
  camera_t camera;
  void SetUp() override {
    force_tcp = 0;
    target_duration = 2;
    max_files = 5;
    camera.url = "rtsp://u:secret@h/x ! filesink location=/tmp/evil";
    camera.auth = 1;
    camera.user = "u";
    camera.pass = "secret";
    camera.dir = "/srv/hls/cam \"1\" ! x";
  }
  void TearDown() override { force_tcp = 0; }
};

TEST_F(DescriptionTest, TemplateWithAndWithoutTcp) {
  std::string d = hls_launch_description(&camera);
  EXPECT_EQ(d.rfind(HEAD + " ! rtph264depay ! h264parse config-interval=1 ! "
                           "video/x-h264,stream-format=byte-stream,alignment=au ! hlssink2 name=sink ",
                    0),
            0u)
      << d;
  force_tcp = 1;
  d = hls_launch_description(&camera);
  EXPECT_EQ(d.rfind(HEAD + "protocols=tcp ! rtph264depay ! ", 0), 0u) << d;
}

TEST_F(DescriptionTest, NoConfigurationValueReachesTheText) {
  std::string d = hls_launch_description(&camera);
  for (const char *value : {"secret", "filesink", "evil", "/srv/hls", "rtsp://"})
    EXPECT_EQ(d.find(value), std::string::npos) << value << " in " << d;
  EXPECT_NE(d.find("target-duration=2 "), std::string::npos) << d;
}

TEST_F(DescriptionTest, AudioBranches) {
  const std::pair<int32_t, const char *> cases[] = {
      {AUDIO_NONE, "playlist-length=5"},
      {AUDIO_MPEG4_GENERIC, "playlist-length=5 src. ! rtpmp4gdepay ! aacparse ! sink.audio"},
      {AUDIO_MPEG_LATM, "playlist-length=5 src. ! rtpmp4adepay ! aacparse ! sink.audio"},
  };
  for (const auto &c : cases) {
    camera.audio_type = c.first;
    std::string d = hls_launch_description(&camera);
    std::string tail = c.second;
    ASSERT_GE(d.size(), tail.size());
    EXPECT_EQ(d.substr(d.size() - tail.size()), tail) << d;
    g_autoptr(GError) err = nullptr;
    g_autoptr(GstElement) pipeline = gst_parse_launch(d.c_str(), &err);
    EXPECT_NE(pipeline, nullptr) << d;
    EXPECT_EQ(err, nullptr) << d;
  }
}

TEST_F(DescriptionTest, PlaylistListsAsManySegmentsAsAreKept) {
  std::string d = hls_launch_description(&camera);
  EXPECT_NE(d.find("max-files=5 playlist-length=5"), std::string::npos) << d;
  max_files = 0;
  d = hls_launch_description(&camera);
  EXPECT_NE(d.find("max-files=0 playlist-length=0"), std::string::npos) << d;
}

TEST(SegmentPattern, EscapesPercent) {
  EXPECT_EQ(segment_pattern("/srv/hls/cam"), "/srv/hls/cam/segment%05d.ts");
  EXPECT_EQ(segment_pattern("/srv/100%/%d cam"), "/srv/100%%/%%d cam/segment%05d.ts");
}

TEST(StallLimit, AtLeastTwentySecondsOrThreeTargets) {
  target_duration = 2;
  EXPECT_EQ(stall_limit_seconds(), 20);
  target_duration = 10;
  EXPECT_EQ(stall_limit_seconds(), 30);
}

} // namespace
