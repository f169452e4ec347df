// The probe element as camera_connect configures it, and the single outcome
// of a probe that is told about its SDP more than once.
#include <gst/rtsp/gstrtsptransport.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "camera/camera.h"
#include "release/release.h"

namespace {

struct ProbeTest : ::testing::Test {
  std::string dir;
  camera_t camera;
  int peer = -1; // accepts connections (the kernel does) and never answers
  static int no_h264_lines;

  static void count_log(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data) {
    if (g_str_has_prefix(message, "no h264 stream: "))
      no_h264_lines++;
    g_log_default_handler(domain, level, message, data);
  }

  void SetUp() override {
    g_autofree gchar *d = g_dir_make_tmp("vidstow-probe-XXXXXX", nullptr);
    dir = d;
    no_h264_lines = 0;
    camera.conf.name = "cam";
    use_settings(0);
    // A peer that never answers: the probe never gets an SDP, nor fails.
    peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(peer, 16), 0);
    ASSERT_EQ(getsockname(peer, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    camera.conf.url = "rtsp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/none";
    g_log_set_default_handler(count_log, nullptr);
  }
  void TearDown() override {
    camera_stop(&camera);
    camera_release_directory(&camera);
    close(peer);
    g_autofree gchar *cmd = g_strdup_printf("rm -rf '%s'", dir.c_str());
    ASSERT_EQ(system(cmd), 0);
  }

  void use_settings(int32_t force_tcp) {
    settings_t settings;
    settings.basedir = dir;
    settings.force_tcp = force_tcp;
    camera.settings = std::make_shared<const settings_t>(settings);
  }
  GstElement *probing() const { return probe_element(camera.probe.get()); }
  bool probe_timer() const { return probe_timer_pending(camera.probe.get()); }

  static void spin(int ms) {
    gint64 end = g_get_monotonic_time() + gint64{ms} * 1000;
    while (g_get_monotonic_time() < end)
      g_main_context_iteration(nullptr, FALSE);
  }
};
int ProbeTest::no_h264_lines = 0;

TEST_F(ProbeTest, ProbeIsConfiguredFromTheRecordAndSettings) {
  use_settings(1);
  camera.conf.auth = 0;
  camera.conf.user = "u";
  camera.conf.pass = "p";
  camera_connect(&camera);
  ASSERT_NE(probing(), nullptr);
  EXPECT_TRUE(probe_timer());
  EXPECT_EQ(camera.dir.path, dir + "/cam");
  g_autofree gchar *user = nullptr;
  g_autofree gchar *location = nullptr;
  guint protocols = 0;
  guint64 timeout = 0;
  g_object_get(probing(), "user-id", &user, "location", &location, "protocols", &protocols, "timeout",
               &timeout, nullptr);
  EXPECT_EQ(user, nullptr);
  EXPECT_STREQ(location, camera.conf.url.c_str());
  EXPECT_EQ(protocols, static_cast<guint>(GST_RTSP_LOWER_TRANS_TCP));
  EXPECT_EQ(timeout, 20000000u);
  EXPECT_TRUE(g_file_test((dir + "/cam").c_str(), G_FILE_TEST_IS_DIR));
  g_autofree gchar *state = nullptr;
  ASSERT_TRUE(g_file_get_contents((dir + "/cam/state").c_str(), &state, nullptr, nullptr));
  EXPECT_STREQ(state, "CONNECTING\n");
}

TEST_F(ProbeTest, CredentialsOnlyWithAuth) {
  camera.conf.auth = 1;
  camera.conf.user = "u";
  camera.conf.pass = "p";
  camera_connect(&camera);
  g_autofree gchar *user = nullptr;
  g_autofree gchar *pass = nullptr;
  guint protocols = 0;
  g_object_get(probing(), "user-id", &user, "user-pw", &pass, "protocols", &protocols, nullptr);
  EXPECT_STREQ(user, "u");
  EXPECT_STREQ(pass, "p");
  EXPECT_NE(protocols, static_cast<guint>(GST_RTSP_LOWER_TRANS_TCP));
}

// What an rtspsrc does on its streaming thread: it hands over the SDP, then
// says its opening has ended.
void sdp_arrives(GstElement *element, GstSDPMessage *sdp) {
  rtspsrc_on_sdp(element, sdp, nullptr);
  gst_element_post_message(
      element, gst_message_new_progress(GST_OBJECT(element), GST_PROGRESS_TYPE_ERROR, "open", "Open failed"));
}

TEST_F(ProbeTest, RepeatedAndRacingSdpEndTheProbeOnce) {
  camera_connect(&camera);
  GstElement *element = GST_ELEMENT(gst_object_ref(probing()));
  const std::string text = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\n"
                           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n";
  GstSDPMessage *sdp = nullptr;
  gst_sdp_message_new_from_text(text.c_str(), &sdp);
  // An element still opening (building its streams from the SDP) is left
  // alone until it has done so.
  std::thread([&] { rtspsrc_on_sdp(element, sdp, nullptr); }).join();
  spin(100);
  EXPECT_EQ(probing(), element);
  EXPECT_EQ(no_h264_lines, 0);
  // Two notifications from streaming threads at once, before the main loop
  // gets to any of them.
  std::thread first([&] { sdp_arrives(element, sdp); });
  std::thread second([&] { sdp_arrives(element, sdp); });
  first.join();
  second.join();
  spin(300);
  EXPECT_EQ(no_h264_lines, 1);
  EXPECT_EQ(camera.probe, nullptr);
  g_autofree gchar *state = nullptr;
  ASSERT_TRUE(g_file_get_contents((dir + "/cam/state").c_str(), &state, nullptr, nullptr));
  EXPECT_STREQ(state, "ERROR:NO_H264\n");
  // The teardown has run: READY at once, NULL 50 ms later.
  GstState current = GST_STATE_VOID_PENDING;
  EXPECT_TRUE([&] {
    for (int i = 0; i < 40 && current != GST_STATE_NULL; i++) {
      spin(50);
      gst_element_get_state(element, &current, nullptr, 0);
    }
    return current == GST_STATE_NULL;
  }());
  // A late report from the same element changes nothing.
  sdp_arrives(element, sdp);
  spin(100);
  EXPECT_EQ(no_h264_lines, 1);
  gst_sdp_message_free(sdp);
  gst_object_unref(element);
  // The 5 s retry is pending and would start a new probe; drop it.
  while (g_source_remove_by_user_data(&camera))
    ;
  camera.step = 0;
}

// As the service stops it waits for the probe element that a relay waits
// for, and for no other: a camera that offers no H.264 holds up nothing.
TEST_F(ProbeTest, TheStopWaitsOnlyForAProbeWhoseRelayWaitsForIt) {
  const struct {
    const char *codec;
    int awaited;
  } cases[] = {{"H265", 0}, {"H264", 1}};
  for (const auto &c : cases) {
    camera_connect(&camera);
    GstElement *element = GST_ELEMENT(gst_object_ref(probing()));
    std::string text = std::string("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\n"
                                   "m=video 0 RTP/AVP 96\r\na=rtpmap:96 ") +
                       c.codec + "/90000\r\n";
    GstSDPMessage *sdp = nullptr;
    gst_sdp_message_new_from_text(text.c_str(), &sdp);
    std::thread([&] { sdp_arrives(element, sdp); }).join();
    // Right after the outcome, while the element is still on its way to NULL
    // (50 ms in READY first).
    gint64 end = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
    while (probing() != nullptr && g_get_monotonic_time() < end)
      g_main_context_iteration(nullptr, FALSE);
    ASSERT_EQ(probing(), nullptr) << c.codec;
    EXPECT_EQ(release_wait_all(0), c.awaited) << c.codec;
    // No relay here: the camera stops before its probe's element is gone.
    camera_stop(&camera);
    spin(300);
    EXPECT_EQ(release_wait_all(0), 0) << c.codec;
    EXPECT_EQ(camera.relay, nullptr) << c.codec;
    gst_sdp_message_free(sdp);
    gst_object_unref(element);
  }
}

TEST_F(ProbeTest, ReportOfAnEarlierProbeCannotConcludeTheNextOne) {
  const std::string hevc = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\n"
                           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n";
  const std::string avc = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\n"
                          "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
  GstSDPMessage *first_sdp = nullptr;
  GstSDPMessage *late_sdp = nullptr;
  gst_sdp_message_new_from_text(hevc.c_str(), &first_sdp);
  gst_sdp_message_new_from_text(avc.c_str(), &late_sdp);
  camera_connect(&camera);
  GstElement *earlier = GST_ELEMENT(gst_object_ref(probing()));
  std::thread([&] { sdp_arrives(earlier, first_sdp); }).join();
  spin(100);
  ASSERT_EQ(no_h264_lines, 1);
  // The retry starts a new probe; then the earlier element reports again,
  // this time with H.264, from its streaming thread.
  while (g_source_remove_by_user_data(&camera))
    ;
  camera.step = 0;
  camera_reconnect(&camera);
  ASSERT_NE(probing(), nullptr);
  ASSERT_NE(probing(), earlier);
  GstElement *current = probing();
  std::thread([&] { sdp_arrives(earlier, late_sdp); }).join();
  spin(200);
  EXPECT_EQ(probing(), current);
  EXPECT_TRUE(probe_timer());
  EXPECT_EQ(camera.offer.has_h264, 0);
  EXPECT_EQ(camera.relay, nullptr);
  g_autofree gchar *state = nullptr;
  ASSERT_TRUE(g_file_get_contents((dir + "/cam/state").c_str(), &state, nullptr, nullptr));
  EXPECT_STREQ(state, "CONNECTING\n");

  // The 20 s restart replaces the element: what the replaced one reports
  // afterwards is moot too, and the new one is probing.
  GstElement *replaced = GST_ELEMENT(gst_object_ref(current));
  probe_expire(camera.probe);
  ASSERT_NE(probing(), nullptr);
  ASSERT_NE(probing(), replaced);
  EXPECT_TRUE(probe_timer());
  std::thread([&] { sdp_arrives(replaced, late_sdp); }).join();
  spin(200);
  EXPECT_EQ(camera.relay, nullptr);
  EXPECT_NE(probing(), nullptr);
  EXPECT_EQ(camera.step, 0u);
  gst_object_unref(replaced);
  gst_sdp_message_free(first_sdp);
  gst_sdp_message_free(late_sdp);
  gst_object_unref(earlier);
}

} // namespace
