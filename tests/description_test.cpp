// The pipeline's launch description.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/pipeline.h"

namespace {

// Checks the text that hls_launch_description builds from a camera and the global settings, and
// the stall limit derived from target_duration. The fixture resets the globals and fills one
// camera with hostile strings. The tests then compare the text, exactly or by its start or end,
// and have GStreamer parse it for each audio type.
const std::string HEAD = "rtspsrc name=src timeout=20000000 tcp-timeout=20000000 buffer-mode=none "
                         "max-ts-offset-adjustment=1000000 "
                         "latency=50 "
                         "do-retransmission=false ";

struct DescriptionTest : ::testing::Test {
  camera_t camera;
  void SetUp() override {
    force_tcp = 0;
    target_duration = 2;
    max_files = 5;
    // The " ! " would start a new pipeline element if the URL were pasted into the launch text.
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
  // HEAD ends in a space, so without the TCP option two spaces precede the first "!".
  EXPECT_EQ(d, HEAD + " ! rtph264depay ! h264parse name=vparse config-interval=-1 ! "
                      "video/x-h264,stream-format=byte-stream,alignment=au ! "
                      "fakesink name=vsink sync=false async=false enable-last-sample=false");
  force_tcp = 1;
  d = hls_launch_description(&camera);
  // rfind with position 0 matches only at the start, so this checks the prefix alone.
  EXPECT_EQ(d.rfind(HEAD + "protocols=tcp ! rtph264depay ! ", 0), 0u) << d;
}

TEST_F(DescriptionTest, NoConfigurationValueReachesTheText) {
  std::string d = hls_launch_description(&camera);
  for (const char *value : {"secret", "filesink", "evil", "/srv/hls", "rtsp://"})
    EXPECT_EQ(d.find(value), std::string::npos) << value << " in " << d;
}

TEST_F(DescriptionTest, AudioBranches) {
  const std::pair<int32_t, const char *> cases[] = {
      {AUDIO_NONE, "name=vsink sync=false async=false enable-last-sample=false"},
      {AUDIO_MPEG4_GENERIC, " src. ! rtpmp4gdepay ! aacparse name=aparse ! audio/mpeg,stream-format=adts ! "
                            "fakesink name=asink sync=false async=false enable-last-sample=false"},
      {AUDIO_MPEG_LATM,
       " src. ! rtpmp4adepay name=adepay ! aacparse name=aparse ! audio/mpeg,stream-format=adts ! "
       "fakesink name=asink sync=false async=false enable-last-sample=false"},
  };
  for (const auto &c : cases) {
    camera.audio_type = c.first;
    std::string d = hls_launch_description(&camera);
    std::string tail = c.second;
    // Without this guard a shorter text would wrap the unsigned subtraction below and make substr
    // throw.
    ASSERT_GE(d.size(), tail.size());
    EXPECT_EQ(d.substr(d.size() - tail.size()), tail) << d;
    g_autoptr(GError) err = nullptr;
    g_autoptr(GstElement) pipeline = gst_parse_launch(d.c_str(), &err);
    EXPECT_NE(pipeline, nullptr) << d;
    // gst_parse_launch can return a pipeline and still set an error, so both are checked.
    EXPECT_EQ(err, nullptr) << d;
  }
}

TEST(StallLimit, AtLeastTwentySecondsOrThreeTargets) {
  target_duration = 2;
  // Three targets of 2 s give only 6, so the floor of 20 applies; 10 s gives 30.
  EXPECT_EQ(stall_limit_seconds(), 20);
  target_duration = 10;
  EXPECT_EQ(stall_limit_seconds(), 30);
}

} // namespace
