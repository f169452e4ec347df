// The probe as camera_connect starts it, against a server of the test's
// own: what it asks, with which login, its single outcome, and what a stop
// still waits for once it has one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "camera/camera.h"
#include "pipeline/pipeline.h"
#include "rtsp/session.h"
#include "tiny_server.h"

namespace {

std::string sdp_of(const char *codec) {
  return std::string("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\na=control:*\r\n"
                     "m=video 0 RTP/AVP 96\r\na=rtpmap:96 ") +
         codec + "/90000\r\na=control:v\r\n";
}

// The answers of a camera offering one video stream of this codec; DESCRIBE
// only once the login is the expected one (when there is one), TEARDOWN
// only when told.
struct camera_answers_t {
  std::string codec = "H264";
  std::string login; // the Authorization header expected, empty: none asked
  bool answer_describe = true;
  bool answer_teardown = true;

  std::string operator()(const std::string &method, const std::string &request) const {
    if (method == "OPTIONS")
      return answer(request, "200 OK", "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n");
    if (method == "DESCRIBE") {
      if (!login.empty() && request.find("Authorization: " + login + "\r\n") == std::string::npos)
        return answer(request, "401 Unauthorized", "WWW-Authenticate: Basic realm=\"cam\"\r\n");
      if (!answer_describe)
        return "";
      return answer(request, "200 OK",
                    "Content-Type: application/sdp\r\nContent-Base: rtsp://127.0.0.1/x/\r\n",
                    sdp_of(codec.c_str()));
    }
    if (method == "SETUP") {
      size_t at = request.find("Transport: ");
      std::string transport = request.substr(at + 11, request.find("\r\n", at) - at - 11);
      if (transport.find("client_port=") != std::string::npos)
        transport += ";server_port=40000-40001";
      return answer(request, "200 OK", "Session: 77\r\nTransport: " + transport + "\r\n");
    }
    if (method == "TEARDOWN" && !answer_teardown)
      return "";
    return answer(request, "200 OK", "Session: 77\r\n");
  }
};

struct ProbeTest : ::testing::Test {
  std::string dir;
  camera_t camera;
  tiny_server_t server;
  camera_answers_t answers;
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
    camera.conf.url = server.url("/cam");
    use_settings(0);
    server.respond = [this](const std::string &method, const std::string &request) {
      return answers(method, request);
    };
    server.start();
    g_log_set_default_handler(count_log, nullptr);
  }
  void TearDown() override {
    camera_stop(&camera);
    spin_until([] { return relays_releasing() + rtsp_sessions_tearing_down() == 0; }, 5000);
    camera_release_directory(&camera);
    while (g_source_remove_by_user_data(&camera))
      ;
    camera.step = 0;
    g_log_set_default_handler(g_log_default_handler, nullptr);
    g_autofree gchar *cmd = g_strdup_printf("rm -rf '%s'", dir.c_str());
    ASSERT_EQ(system(cmd), 0);
  }

  void use_settings(int32_t force_tcp) {
    settings_t settings;
    settings.basedir = dir;
    settings.force_tcp = force_tcp;
    camera.settings = std::make_shared<const settings_t>(settings);
  }
  std::string state() const {
    g_autofree gchar *text = nullptr;
    if (!g_file_get_contents((dir + "/cam/state").c_str(), &text, nullptr, nullptr))
      return "";
    return text;
  }
  // The requests the server has seen with this method.
  int seen(const std::string &method) {
    int n = 0;
    for (const std::string &m : server.seen())
      n += m == method ? 1 : 0;
    return n;
  }
  static bool spin_until(const std::function<bool()> &cond, int ms) {
    gint64 end = g_get_monotonic_time() + gint64{ms} * 1000;
    while (!cond() && g_get_monotonic_time() < end)
      g_main_context_iteration(nullptr, FALSE);
    return cond();
  }
};
int ProbeTest::no_h264_lines = 0;

TEST_F(ProbeTest, ProbeAsksTheCamerasLocationAndTheRelayGoesOnOnItsConnection) {
  const struct {
    int32_t force_tcp;
    const char *transport;
  } cases[] = {{0, "Transport: RTP/AVP;unicast;client_port="},
               {1, "Transport: RTP/AVP/TCP;unicast;interleaved="}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.force_tcp);
    use_settings(c.force_tcp);
    size_t before = server.seen().size();
    camera_connect(&camera);
    ASSERT_NE(camera.probe, nullptr);
    EXPECT_TRUE(probe_timer_pending(camera.probe.get()));
    EXPECT_EQ(camera.dir.path, dir + "/cam");
    EXPECT_EQ(state(), "CONNECTING\n");
    // The relay takes the session as the probe lets go of it, without a
    // pause in between.
    ASSERT_TRUE(spin_until([&] { return camera.probe == nullptr; }, 5000));
    EXPECT_NE(camera.relay, nullptr);
    ASSERT_TRUE(
        spin_until([&] { return camera.relay != nullptr && server.seen().size() == before + 4; }, 5000));
    // One connection: the probe's DESCRIBE, then the relay's SETUP and PLAY.
    EXPECT_EQ(server.hangups.load(), 0);
    std::vector<std::string> requests = server.seen_requests();
    requests.erase(requests.begin(), requests.begin() + static_cast<long>(before));
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].rfind("DESCRIBE " + camera.conf.url + " RTSP/1.0\r\n", 0), 0u) << requests[1];
    EXPECT_EQ(requests[2].rfind("SETUP ", 0), 0u) << requests[2];
    EXPECT_NE(requests[2].find(c.transport), std::string::npos) << requests[2];
    EXPECT_EQ(requests[3].rfind("PLAY ", 0), 0u) << requests[3];
    camera_stop(&camera);
    ASSERT_TRUE(spin_until([&] { return server.hangups.load() == 1; }, 5000));
    EXPECT_EQ(seen("TEARDOWN"), c.force_tcp + 1);
    ASSERT_TRUE(spin_until([] { return relays_releasing() + rtsp_sessions_tearing_down() == 0; }, 5000));
    camera_release_directory(&camera);
    server.hangups = 0;
  }
}

// Credentials go with the requests only where the camera's entry says so.
TEST_F(ProbeTest, CredentialsOnlyWithAuth) {
  const struct {
    int32_t auth;
    const char *state;
    int describes;
  } cases[] = {{0, "CONNECTING\n", 1}, {1, "CONNECTING\n", 2}};
  answers.login = "Basic dTpw"; // u:p
  for (const auto &c : cases) {
    SCOPED_TRACE(c.auth);
    int before = seen("DESCRIBE");
    camera.conf.auth = c.auth;
    camera.conf.user = "u";
    camera.conf.pass = "p";
    camera_connect(&camera);
    if (c.auth == 0) {
      // Refused, and never asked again with credentials it was not given.
      ASSERT_TRUE(spin_until([&] { return camera.probe == nullptr; }, 5000));
      EXPECT_EQ(camera.relay, nullptr);
      EXPECT_NE(camera.probe_fault.find("401"), std::string::npos) << camera.probe_fault;
    } else {
      ASSERT_TRUE(spin_until([&] { return camera.relay != nullptr; }, 5000));
    }
    EXPECT_EQ(seen("DESCRIBE") - before, c.describes);
    EXPECT_EQ(state(), c.state);
    camera_stop(&camera);
    spin_until([] { return relays_releasing() + rtsp_sessions_tearing_down() == 0; }, 5000);
    camera_release_directory(&camera);
    while (g_source_remove_by_user_data(&camera))
      ;
    camera.step = 0;
  }
}

// A camera without H.264 is said once, its probe ends and its connection
// closes: nothing of it is left for a stop to wait for. A camera with H.264
// hands its session to the relay; at the stop its TEARDOWN is waited for,
// and only for a while when the camera never answers it.
TEST_F(ProbeTest, TheStopWaitsOnlyForTheTeardownOfASessionThatPlays) {
  const struct {
    const char *codec;
    bool answer_teardown;
    int awaited; // sessions whose TEARDOWN the stop waits for
  } cases[] = {{"H265", true, 0}, {"H264", true, 1}, {"H264", false, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.codec) + (c.answer_teardown ? "" : ", TEARDOWN unanswered"));
    answers.codec = c.codec;
    answers.answer_teardown = c.answer_teardown;
    no_h264_lines = 0;
    int hangups = server.hangups.load();
    int plays = seen("PLAY");
    camera_connect(&camera);
    if (c.awaited == 0) {
      ASSERT_TRUE(spin_until([&] { return camera.probe == nullptr; }, 5000));
      EXPECT_EQ(state(), "ERROR:NO_H264\n");
      EXPECT_TRUE(spin_until([&] { return server.hangups.load() == hangups + 1; }, 5000));
      spin_until([] { return false; }, 200);
      EXPECT_EQ(no_h264_lines, 1);
    } else {
      ASSERT_TRUE(spin_until([&] { return camera.relay != nullptr && seen("PLAY") > plays; }, 5000));
    }
    gint64 stop_at = g_get_monotonic_time();
    camera_stop(&camera);
    EXPECT_EQ(rtsp_sessions_tearing_down(), c.awaited);
    EXPECT_TRUE(spin_until([] { return relays_releasing() + rtsp_sessions_tearing_down() == 0; }, 5000));
    gint64 took = g_get_monotonic_time() - stop_at;
    // An unanswered TEARDOWN is given up after the session's bound (2 s).
    if (c.awaited > 0 && !c.answer_teardown)
      EXPECT_GE(took, 1900 * 1000);
    else
      EXPECT_LT(took, 1000 * 1000);
    EXPECT_EQ(camera.relay, nullptr);
    EXPECT_TRUE(spin_until([&] { return server.hangups.load() == hangups + 1; }, 2000));
    camera_release_directory(&camera);
    while (g_source_remove_by_user_data(&camera))
      ;
    camera.step = 0;
  }
}

// An attempt that gets no answer in time is replaced: its connection is
// closed, so nothing the camera says on it later can conclude the next one.
TEST_F(ProbeTest, AnAttemptReplacedForItsSilenceCannotConcludeTheNextOne) {
  answers.answer_describe = false;
  camera_connect(&camera);
  ASSERT_TRUE(spin_until([&] { return seen("DESCRIBE") == 1; }, 5000));
  ASSERT_TRUE(probe_asking(camera.probe.get()));
  probe_expire(camera.probe);
  ASSERT_NE(camera.probe, nullptr);
  EXPECT_TRUE(probe_asking(camera.probe.get()));
  EXPECT_TRUE(probe_timer_pending(camera.probe.get()));
  EXPECT_TRUE(spin_until([&] { return server.hangups.load() == 1 && seen("DESCRIBE") == 2; }, 5000));
  EXPECT_EQ(camera.relay, nullptr);
  EXPECT_EQ(state(), "CONNECTING\n");
}

} // namespace
