// The camera set across reloads: records of removed cameras are freed, the
// others are kept, and each camera runs with the settings it started with.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera_set.h"
#include "tiny_server.h"

namespace {

struct CameraSetTest : ::testing::Test {
  std::string dir;
  config_t config;
  camera_set_t *set = nullptr;
  int baseline = 0;

  void SetUp() override {
    g_autofree gchar *d = g_dir_make_tmp("vidstow-set-XXXXXX", nullptr);
    dir = d;
    config.settings.basedir = dir;
    baseline = camera_records();
    set = new camera_set_t();
  }
  void TearDown() override {
    delete set;
    EXPECT_EQ(camera_records(), baseline);
    g_autofree gchar *cmd = g_strdup_printf("rm -rf '%s'", dir.c_str());
    ASSERT_EQ(system(cmd), 0);
  }
  // Cameras that are refused at once (nothing listens on port 1 of the
  // loopback): each probes, fails and waits.
  static camera_conf_t camera(const std::string &name) {
    camera_conf_t conf;
    conf.name = name;
    conf.url = "rtsp://127.0.0.1:1/" + name;
    return conf;
  }
  static std::string read_state(const std::string &camdir) {
    g_autofree gchar *text = nullptr;
    if (!g_file_get_contents((camdir + "/state").c_str(), &text, nullptr, nullptr))
      return "";
    return text;
  }
  camera_t *find(const std::string &name) const {
    for (camera_t *c : set->cameras)
      if (c->conf.name == name)
        return c;
    return nullptr;
  }
  static void spin(int ms) {
    gint64 end = g_get_monotonic_time() + gint64{ms} * 1000;
    while (g_get_monotonic_time() < end)
      g_main_context_iteration(nullptr, FALSE);
  }
  static bool spin_until(const std::function<bool()> &cond, int ms) {
    gint64 end = g_get_monotonic_time() + gint64{ms} * 1000;
    while (!cond() && g_get_monotonic_time() < end)
      g_main_context_iteration(nullptr, FALSE);
    return cond();
  }
};

// A camera of the test's own offering H.264, whose DESCRIBE is answered
// only once a camera's probe may find it (describing), and whose streams
// play but send nothing.
struct h264_camera_t {
  tiny_server_t server;
  std::atomic<int> describing{0}; // DESCRIBE requests to answer yet

  h264_camera_t() {
    server.respond = [this](const std::string &method, const std::string &request) -> std::string {
      if (method == "OPTIONS")
        return answer(request, "200 OK", "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n");
      if (method == "DESCRIBE") {
        // Held back until the test lets it through: it waits in the
        // server's buffer no more than a poll round.
        while (describing.load() == 0 && !server.stop)
          g_usleep(1000);
        describing--;
        return answer(request, "200 OK", "Content-Type: application/sdp\r\n",
                      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\na=control:*\r\n"
                      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v\r\n");
      }
      if (method == "SETUP") {
        size_t at = request.find("client_port=");
        std::string ports = request.substr(at, request.find("\r\n", at) - at);
        return answer(request, "200 OK",
                      "Session: 5\r\nTransport: RTP/AVP;unicast;" + ports + ";server_port=40000-40001\r\n");
      }
      return answer(request, "200 OK", "Session: 5\r\n");
    };
    server.start();
  }
};

TEST_F(CameraSetTest, ReloadsThatAddAndRemoveCamerasLeaveNoRecordBehind) {
  config.cameras = {camera("steady")};
  camera_set_load(set, config);
  camera_set_start(set);
  camera_t *steady = find("steady");
  ASSERT_NE(steady, nullptr);
  for (int round = 0; round < 40; round++) {
    config.cameras = {camera("steady")};
    for (int i = 0; i < 4; i++)
      config.cameras.push_back(camera("r" + std::to_string(round) + "-" + std::to_string(i)));
    camera_set_reload(set, config);
    spin(5);
    EXPECT_EQ(camera_records() - baseline, 5) << "round " << round;
  }
  // The camera named in every file is the same record throughout.
  EXPECT_EQ(find("steady"), steady);
  EXPECT_EQ(set->cameras.size(), 5u);
  EXPECT_TRUE(set->retired.empty());
}

TEST_F(CameraSetTest, ACameraKeepsItsBasedirUntilAReloadRestartsIt) {
  config.cameras = {camera("a"), camera("b")};
  camera_set_load(set, config);
  camera_set_start(set);
  camera_t *a = find("a");
  ASSERT_NE(a, nullptr);
  std::shared_ptr<const settings_t> first = a->settings;
  EXPECT_EQ(a->dir.path, dir + "/a");

  // What is read at the next relay only: the cameras go on, with the new
  // snapshot; the earlier one is not changed.
  config.settings.pin_threads = 1;
  camera_set_reload(set, config);
  EXPECT_NE(a->settings, first);
  EXPECT_EQ(a->settings->pin_threads, 1);
  EXPECT_EQ(first->pin_threads, 0);
  EXPECT_EQ(a->dir.path, dir + "/a");

  // A new basedir restarts every camera there; the snapshot a camera held
  // still names the old one.
  ASSERT_EQ(g_mkdir((dir + "/moved").c_str(), 0755), 0);
  std::shared_ptr<const settings_t> before = a->settings;
  config.settings.basedir = dir + "/moved";
  camera_set_reload(set, config);
  EXPECT_EQ(before->basedir, dir);
  EXPECT_EQ(a->dir.path, dir + "/moved/a");
  EXPECT_EQ(find("b")->dir.path, dir + "/moved/b");
}

// A camera removed while its relay runs stops, keeps its record (and its
// directory's lock) until the relay is released, and is then freed; a
// camera of the same name added meanwhile is a record of its own, and one
// removed while its probe's session waits to be handed to its relay goes at
// once.
TEST_F(CameraSetTest, ACameraRemovedWhileItsRelayStopsIsFreedOnceItIsReleased) {
  h264_camera_t relayed_cam;
  h264_camera_t starting_cam;
  relayed_cam.describing = 1;
  camera_conf_t relayed = camera("relayed");
  relayed.url = relayed_cam.server.url();
  camera_conf_t starting = camera("starting");
  starting.url = starting_cam.server.url();
  config.cameras = {relayed, starting};
  camera_set_load(set, config);
  camera_set_start(set);
  camera_t *first = find("relayed");
  camera_t *second = find("starting");
  ASSERT_TRUE(spin_until([&] { return first->relay != nullptr; }, 5000));
  ASSERT_NE(second->probe, nullptr);
  // The second camera's description comes: caught between the probe's
  // finding and the hand-over of its session (the next round of the loop).
  starting_cam.describing = 1;
  ASSERT_TRUE(spin_until([&] { return second->phase == phase_t::starting; }, 5000));
  ASSERT_NE(second->probe, nullptr);
  ASSERT_EQ(second->relay, nullptr);

  // Both removed: one's relay is being released, the other's probe.
  config.cameras = {camera("other")};
  camera_set_reload(set, config);
  ASSERT_EQ(set->retired.size(), 1u);
  EXPECT_EQ(set->retired[0], first);
  EXPECT_EQ(camera_records() - baseline, 2);
  // Back under the same name while the old record still stops.
  config.cameras = {camera("other"), relayed};
  camera_set_reload(set, config);
  EXPECT_NE(find("relayed"), first);
  ASSERT_TRUE(spin_until([&] { return set->retired.empty(); }, 5000));
  spin(100);
  EXPECT_EQ(camera_records() - baseline, 2);
  EXPECT_EQ(read_state(dir + "/starting"), "DICONNECTED\n");
  config.cameras = {};
  camera_set_reload(set, config);
  ASSERT_TRUE(spin_until([&] { return set->retired.empty() && camera_records() == baseline; }, 5000));
  EXPECT_EQ(read_state(dir + "/relayed"), "DICONNECTED\n");
}

// A set freed while a relay of its stops (tests free theirs): the record
// stays until the relay is released, and nothing calls the freed set.
TEST_F(CameraSetTest, ASetFreedWhileARelayStopsIsNotCalledBackByIt) {
  h264_camera_t cam;
  cam.describing = 1;
  camera_conf_t relayed = camera("relayed");
  relayed.url = cam.server.url();
  config.cameras = {relayed};
  camera_set_load(set, config);
  camera_set_start(set);
  camera_t *left = find("relayed");
  ASSERT_TRUE(spin_until([&] { return left->relay != nullptr; }, 5000));
  delete set;
  set = new camera_set_t();
  ASSERT_TRUE(camera_busy(left));
  ASSERT_TRUE(spin_until([&] { return !camera_busy(left); }, 5000));
  spin(100);
  camera_release_directory(left);
  delete left;
}

} // namespace
