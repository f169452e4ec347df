// The pipeline's launch description.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/pipeline.h"
#include "rtsp/sdp.h"

namespace {

const std::string HEAD = "rtspsrc name=src timeout=20000000 tcp-timeout=20000000 buffer-mode=none latency=50 "
                         "do-retransmission=false ";

// The launch description is made from the settings and the SDP's audio
// alone: nothing of a camera's entry (its url, credentials, directory) can
// reach it.
struct DescriptionTest : ::testing::Test {
  settings_t settings;
  int32_t audio_type = AUDIO_NONE;
  void SetUp() override {
    settings.basedir = "/srv/hls/cam \"1\" ! x";
    settings.target_duration = 2;
  }
  std::string description() const { return hls_launch_description(settings, audio_type); }
};

TEST_F(DescriptionTest, TemplateWithAndWithoutTcp) {
  std::string d = description();
  EXPECT_EQ(d, HEAD + " ! rtph264depay ! h264parse name=vparse config-interval=-1 ! "
                      "video/x-h264,stream-format=byte-stream,alignment=au ! "
                      "fakesink name=vsink sync=false async=false enable-last-sample=false");
  settings.force_tcp = 1;
  d = description();
  EXPECT_EQ(d.rfind(HEAD + "protocols=tcp ! rtph264depay ! ", 0), 0u) << d;
}

TEST_F(DescriptionTest, NoConfigurationValueReachesTheText) {
  std::string d = description();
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
    audio_type = c.first;
    std::string d = description();
    std::string tail = c.second;
    ASSERT_GE(d.size(), tail.size());
    EXPECT_EQ(d.substr(d.size() - tail.size()), tail) << d;
    g_autoptr(GError) err = nullptr;
    g_autoptr(GstElement) pipeline = gst_parse_launch(d.c_str(), &err);
    EXPECT_NE(pipeline, nullptr) << d;
    EXPECT_EQ(err, nullptr) << d;
  }
}

TEST(StallLimit, AtLeastTwentySecondsOrThreeTargets) {
  EXPECT_EQ(stall_limit_seconds(2), 20);
  EXPECT_EQ(stall_limit_seconds(10), 30);
}

} // namespace
