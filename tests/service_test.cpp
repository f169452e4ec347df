// The service process: command line, start-up checks, detaching, stopping,
// and the probe as seen from outside.
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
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
                           "       vidstow clip [-f filename] CAMERA FROM TO OUT.ts\n"
                           "-h help message\n"
                           "-t force rtsp over tcp\n"
                           "-v verbose\n"
                           "-d foreground (debug mode)\n"
                           "-f filename\tfilename of the config file (default: " +
                               dir +
                               "/other.conf)\n"
                               "--shard I/N\tthis instance is shard I of N (overrides [generic] shard)\n");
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
      {"bad general value",
       "[generic]\nbasedir=" + base + "\nmax-files=many\n[cam]\nurl=rtsp://127.0.0.1:9/x\n",
       {"-f", conf},
       1,
       "max-files=many"},
      {"unknown option then missing config", "", {"-x", "-f", dir + "/absent.conf"}, 1, "unknown option ?\n"},
      {"bad shard in the file",
       "[generic]\nbasedir=" + base + "\nshard=2/2\n",
       {"-f", conf},
       1,
       "[generic] shard=2/2 is invalid"},
      {"bad shard on the command line",
       "[generic]\nbasedir=" + base + "\nshard=0/2\n",
       {"-f", conf, "--shard", "1/x"},
       1,
       "--shard 1/x is invalid"},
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
  // The command returns once the detached process runs.
  EXPECT_NE(log().find("vidstow started. pid="), std::string::npos) << log();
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

TEST_F(ServiceTest, CameraWithoutH264IsRetriedEvery5sAndSaidOnce) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--video", "h265"});
  ASSERT_FALSE(url.empty()) << cam.err();
  configure("", "[hevc]\nurl=" + url + "\n");
  start();
  ASSERT_TRUE(wait_state("hevc", "ERROR:NO_H264", 10)) << state_word(camdir("hevc"));
  const std::string line = "no h264 stream: " + url + "; retry in 5sec (camera hevc)";
  ASSERT_TRUE(wait_for([&] { return log().find(line) != std::string::npos; }, 1));
  gint64 first = g_get_monotonic_time();
  // Probed again every 5 s (the second reconnect follows the second probe's
  // outcome); said once, not at every probe.
  ASSERT_TRUE(wait_for([&] { return count_substr(log(), "camera_reconnect") >= 2; }, 15)) << log();
  double gap = static_cast<double>(g_get_monotonic_time() - first) / G_USEC_PER_SEC;
  EXPECT_GT(gap, 8.9);
  EXPECT_TRUE(wait_state("hevc", "ERROR:NO_H264", 5));
  EXPECT_EQ(count_substr(log(), line), 1) << log();
  EXPECT_EQ(log().find("CONNECTED"), std::string::npos);
  EXPECT_FALSE(file_exists(camdir("hevc") + "/playlist.m3u8"));
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(2));
  EXPECT_EQ(service.exit_code(), 0);
}

// Camera groups that cannot work are skipped, each named; the others run,
// at start-up and after a reload.
TEST_F(ServiceTest, UnusableCameraGroupsAreSkippedAndTheOthersRun) {
  refused_port_t refused;
  ASSERT_GT(refused.port, 0);
  std::string url = "rtsp://127.0.0.1:" + std::to_string(refused.port) + "/x";
  configure("", "[nourl]\nauth=0\n[good]\nurl=" + url + "\n[a/b]\nurl=" + url + "\n[..]\nurl=" + url + "\n");
  start();
  ASSERT_TRUE(wait_state("good", "CONNECTING", 10)) << log();
  for (const char *name : {"nourl", "a/b", ".."})
    EXPECT_NE(service.err().find("camera [" + std::string(name) + "] skipped: "), std::string::npos)
        << name << "\n"
        << service.err();
  EXPECT_FALSE(file_exists(camdir("nourl")));
  EXPECT_FALSE(file_exists(base + "/a"));
  EXPECT_FALSE(file_exists(dir + "/state"));
  ASSERT_TRUE(service.running());

  // A reload that adds a camera and a bad one: the good ones run.
  configure("", "[good]\nurl=" + url + "\n[more]\nurl=" + url + "\n[x/y]\nurl=" + url + "\n");
  service.signal(SIGHUP);
  ASSERT_TRUE(wait_for(
      [&] {
        return log().find("reload: 1 camera(s) added, 0 removed, 0 changed, 2 running") != std::string::npos;
      },
      10))
      << log();
  EXPECT_NE(service.err().find("camera [x/y] skipped: "), std::string::npos) << service.err();
  EXPECT_TRUE(wait_state("more", "CONNECTING", 10));
  EXPECT_FALSE(file_exists(base + "/x"));
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(10));
  EXPECT_EQ(service.exit_code(), 0);
}

// Without -d, a start that fails after detaching (here: the web server's
// port is taken) ends the command with a failure and its reason, not with
// "started".
TEST_F(ServiceTest, DetachedStartThatFailsEndsTheCommandWithItsStatus) {
  int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  std::string listen_at = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  configure("http-listen=" + listen_at + "\n", "");
  spawn(service, {VIDSTOW, "-f", conf}, dir, "daemon");
  ASSERT_TRUE(service.wait_exit(20));
  close(taken);
  EXPECT_EQ(service.exit_code(), 1) << service.err();
  EXPECT_NE(service.err().find("cannot listen on " + listen_at), std::string::npos) << service.err();
  EXPECT_EQ(service.err().find("vidstow started."), std::string::npos) << service.err();
}

// Whether the process is stopped (by SIGSTOP).
bool is_stopped(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t at = stat.rfind(')');
  return at != std::string::npos && stat.size() > at + 2 && stat[at + 2] == 'T';
}

// SIGINT and SIGHUP sent back to back: the stop goes on, the reload is not
// done, and no state file claims a connection afterwards. Half of the trials
// hold the process while both are sent, so that the two arrive together.
TEST_F(ServiceTest, AReloadAskedForAfterTheStopIsNotDone) {
  refused_port_t refused;
  ASSERT_GT(refused.port, 0);
  for (int trial = 0; trial < 6; trial++) {
    configure("", "[cam]\nurl=rtsp://127.0.0.1:" + std::to_string(refused.port) + "/x\n");
    g_unlink((camdir("cam") + "/state").c_str());
    remove_tree(camdir("more"));
    child_t child;
    spawn(child, {VIDSTOW, "-d", "-f", conf}, dir, "stop");
    ASSERT_TRUE(wait_for(
        [&] { return state_word(camdir("cam")) == "CONNECTING" && catches_signal(child.pid, SIGHUP); }, 10))
        << child.err();
    // The reload would restart the camera (its location changed) and add one.
    configure("", "[cam]\nurl=rtsp://127.0.0.1:" + std::to_string(refused.port) +
                      "/y\n[more]\nurl=rtsp://127.0.0.1:" + std::to_string(refused.port) + "/z\n");
    bool held = trial % 2 == 0;
    if (held) {
      child.signal(SIGSTOP);
      ASSERT_TRUE(wait_for([&] { return is_stopped(child.pid); }, 5));
    }
    child.signal(SIGINT);
    child.signal(SIGHUP);
    if (held)
      child.signal(SIGCONT);
    ASSERT_TRUE(child.wait_exit(10)) << trial;
    EXPECT_EQ(child.exit_code(), 0) << trial;
    EXPECT_EQ(state_word(camdir("cam")), "DICONNECTED") << "trial " << trial << "\n" << child.err();
    // Two signals pending together may come in either order (the kernel
    // hands over the lower number first): a reload before the stop is a
    // reload like any other, and the stop then ends what it started. A
    // reload after the stop has begun is never done.
    std::string said = child.err();
    size_t reload = said.find("catched SIGHUP: reloading");
    size_t stop = said.find("catched SIGINT");
    if (reload != std::string::npos) {
      EXPECT_LT(reload, stop) << "trial " << trial << "\n" << said;
      EXPECT_EQ(state_word(camdir("more")), "DICONNECTED") << "trial " << trial << "\n" << said;
    } else {
      EXPECT_FALSE(file_exists(camdir("more") + "/state")) << "trial " << trial << "\n" << said;
    }
  }
}

// A SIGHUP in the service's first moments (as it reads its configuration)
// is a reload like any other, not the end of the process.
TEST_F(ServiceTest, SighupAsTheServiceStartsDoesNotEndIt) {
  configure("", "");
  for (int trial = 0; trial < 5; trial++) {
    int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, conf.c_str(), IN_OPEN), 0);
    child_t child;
    spawn(child, {VIDSTOW, "-d", "-f", conf}, dir, "early");
    pollfd ready{watch, POLLIN, 0};
    int opened = poll(&ready, 1, static_cast<int>(5000 * time_scale()));
    if (opened == 1)
      child.signal(SIGHUP);
    close(watch);
    ASSERT_EQ(opened, 1) << "the configuration file was not read";
    ASSERT_TRUE(
        wait_for([&] { return !child.running() || child.err().find("reload: ") != std::string::npos; }, 10))
        << child.err();
    ASSERT_TRUE(child.running()) << "trial " << trial << ": wait status " << child.status;
    child.signal(SIGINT);
    ASSERT_TRUE(child.wait_exit(5));
    EXPECT_EQ(child.exit_code(), 0);
  }
}

// Names are logged as written, in the user's character set, and in UTF-8
// where none is chosen (the "C" locale of a service manager without a
// system locale).
TEST_F(ServiceTest, CameraNamesAreLoggedAsWritten) {
  refused_port_t refused;
  ASSERT_GT(refused.port, 0);
  const std::string name = "Caméra d'été ✓";
  std::string url = "rtsp://127.0.0.1:" + std::to_string(refused.port) + "/x";
  configure("", "[" + name + "]\nurl=" + url + "\n");
  for (const char *locale : {"C.UTF-8", "C"}) {
    SCOPED_TRACE(locale);
    child_t child;
    spawn(child, {VIDSTOW, "-d", "-f", conf}, dir, std::string("names-") + locale, {{"LC_ALL", locale}});
    std::string line =
        std::string("camera ").append(name).append(": ").append(url).append(": connection refused");
    EXPECT_TRUE(wait_for([&] { return child.err().find(line) != std::string::npos; }, 10)) << child.err();
    EXPECT_EQ(child.err().find('?'), std::string::npos) << child.err();
    EXPECT_EQ(state_word(camdir(name)), "CONNECTING");
    child.signal(SIGINT);
    EXPECT_TRUE(child.wait_exit(5));
  }
}

} // namespace
