// The service process: command line, start-up checks, detaching, stopping,
// and the probe as seen from outside.
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e.h"

namespace {

using ServiceTest = E2E;

TEST_F(ServiceTest, HelpNamesTheConfigFileGivenBeforeIt) {
  spawn(service, {VIDSTOW, "-f", dir + "/other.conf", "-h", "-f", "/ignored"}, dir, "help");
  ASSERT_TRUE(service.wait_exit(5));
  EXPECT_EQ(service.exit_code(), 0);
  EXPECT_EQ(service.err(), "usage: vidstow [-htvd][-f filename]\n"
                           "-h help message\n"
                           "-t force rtsp over tcp\n"
                           "-v verbose\n"
                           "-d foreground (debug mode)\n"
                           "-f filename\tfilename of the config file (default: " +
                               dir + "/other.conf)\n");
  EXPECT_EQ(service.out(), "");
}

struct StartupFailure {
  const char *what;
  std::string config; // written to the config file unless empty
  std::vector<std::string> args;
  int status;
  std::string stderr_part;
};

TEST_F(ServiceTest, StartupFailures) {
  write_file(dir + "/plain", "x");
  const StartupFailure cases[] = {
      {"missing config", "", {"-f", dir + "/absent.conf"}, 1, "load_config: " + dir + "/absent.conf, "},
      {"missing basedir",
       "[generic]\nbasedir=" + dir + "/nowhere\n",
       {"-f", conf},
       255,
       "directory " + dir + "/nowhere doesn't exist\n"},
      {"basedir is a file",
       "[generic]\nbasedir=" + dir + "/plain\n",
       {"-f", conf},
       255,
       "directory " + dir + "/plain doesn't exist\n"},
      {"refused camera", "[generic]\nbasedir=" + base + "\n[cam]\nauth=0\n", {"-f", conf}, 1, "[cam]"},
      {"unknown option then missing config", "", {"-x", "-f", dir + "/absent.conf"}, 1, "unknown option ?\n"},
  };
  for (const auto &c : cases) {
    if (!c.config.empty())
      write_file(conf, c.config);
    std::vector<std::string> argv = {VIDSTOW, "-d"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    child_t child;
    spawn(child, argv, dir, "fail");
    ASSERT_TRUE(child.wait_exit(10)) << c.what;
    EXPECT_EQ(child.exit_code(), c.status) << c.what;
    EXPECT_NE(child.err().find(c.stderr_part), std::string::npos) << c.what << ": " << child.err();
  }
}

TEST_F(ServiceTest, RejectedOptionsAreReportedAndStartupGoesOn) {
  // -x is not an option; a trailing -f lacks its file and the default file is used.
  spawn(service, {VIDSTOW, "-d", "-x", "-f"}, dir, "rejected");
  bool default_missing = !file_exists("/etc/hls.conf");
  ASSERT_TRUE(service.wait_exit(10) || !default_missing);
  std::string err = log();
  EXPECT_NE(err.find("invalid option -- 'x'"), std::string::npos) << err;
  EXPECT_NE(err.find("option requires an argument -- 'f'"), std::string::npos) << err;
  EXPECT_EQ(count_substr(err, "unknown option ?\n"), 2) << err;
  if (default_missing) {
    EXPECT_NE(err.find("load_config: /etc/hls.conf, "), std::string::npos) << err;
    EXPECT_EQ(service.exit_code(), 1);
  }
}

TEST_F(ServiceTest, IdleServiceStopsOnSigintWithStatusZero) {
  configure("", "");
  spawn(service, {VIDSTOW, "-d", "-f", conf}, dir, "quiet");
  // Without -v the debug line stays hidden; wait until SIGINT is handled.
  ASSERT_TRUE(wait_for([&] { return catches_signal(service.pid, SIGINT); }, 5));
  ASSERT_TRUE(service.running());
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(2));
  EXPECT_EQ(service.exit_code(), 0);
  EXPECT_EQ(log().find("debug mode"), std::string::npos);
  EXPECT_NE(log().find("catched SIGINT"), std::string::npos);
  EXPECT_EQ(log().find("vidstow started."), std::string::npos);
}

TEST_F(ServiceTest, DetachesPrintsPidAndStopsOnSigint) {
  // Become the reaper of the detached process so its status can be read.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  configure("", "");
  spawn(service, {VIDSTOW, "-f", conf}, dir, "daemon");
  ASSERT_TRUE(service.wait_exit(5));
  EXPECT_EQ(service.exit_code(), 0);
  pid_t daemon_pid = -1;
  ASSERT_TRUE(wait_for(
      [&] {
        std::string err = log();
        size_t at = err.find("vidstow started. pid=");
        if (at == std::string::npos || err.find('\n', at) == std::string::npos)
          return false;
        daemon_pid = static_cast<pid_t>(strtol(err.c_str() + at + 21, nullptr, 10));
        return true;
      },
      5))
      << log();
  ASSERT_GT(daemon_pid, 1);
  EXPECT_NE(daemon_pid, service.pid);
  child_t detached;
  detached.pid = daemon_pid;
  ASSERT_TRUE(detached.running());
  detached.signal(SIGINT);
  ASSERT_TRUE(detached.wait_exit(3));
  EXPECT_EQ(detached.exit_code(), 0);
}

// A peer that accepts connections (the kernel does, from the backlog) and
// never says a word.
struct silent_peer_t {
  int fd = -1;
  int port = 0;
  silent_peer_t() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(fd, 16) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
      port = ntohs(addr.sin_port); // stays 0 on failure
  }
  ~silent_peer_t() { close(fd); }
};

TEST_F(ServiceTest, SilentCameraStaysConnectingAndIsProbedAgainEvery20s) {
  silent_peer_t peer;
  ASSERT_GT(peer.port, 0);
  std::string url = "rtsp://127.0.0.1:" + std::to_string(peer.port) + "/silent";
  configure("", "[quiet]\nurl=" + url + "\n");
  start();
  ASSERT_TRUE(wait_state("quiet", "CONNECTING", 5));
  std::string retry = "rtspsrc_connect_timeout: location=" + url + ", retry...";
  EXPECT_TRUE(wait_for([&] { return log().find(retry) != std::string::npos; }, 25)) << log();
  EXPECT_EQ(state_word(camdir("quiet")), "CONNECTING");
  EXPECT_NE(log().find("debug mode"), std::string::npos);
  // SIGINT while the probe is running stops the service at once.
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(1.5));
  EXPECT_EQ(service.exit_code(), 0);
}

TEST_F(ServiceTest, CameraWithoutH264IsRetriedEvery5s) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--video", "h265"});
  ASSERT_FALSE(url.empty()) << cam.err();
  configure("", "[hevc]\nurl=" + url + "\n");
  start();
  ASSERT_TRUE(wait_state("hevc", "ERROR:NO_H264", 10)) << state_word(camdir("hevc"));
  const std::string line = "no h264 stream: " + url + "; retry in 5sec";
  ASSERT_TRUE(wait_for([&] { return log().find(line) != std::string::npos; }, 1));
  gint64 first = g_get_monotonic_time();
  ASSERT_TRUE(wait_for([&] { return count_substr(log(), line) >= 2; }, 10));
  double gap = static_cast<double>(g_get_monotonic_time() - first) / G_USEC_PER_SEC;
  EXPECT_GT(gap, 3.9);
  EXPECT_GE(count_substr(log(), "camera_reconnect"), 1);
  EXPECT_EQ(log().find("CONNECTED"), std::string::npos);
  EXPECT_FALSE(file_exists(camdir("hevc") + "/playlist.m3u8"));
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(2));
  EXPECT_EQ(service.exit_code(), 0);
}

} // namespace
