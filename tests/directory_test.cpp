// Faults that used to take cameras down: the limit of open files, camera
// directories the service cannot write, a camera that changes what it
// sends, segments removed from outside, and a second instance on the same
// directories.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <sstream>

#include "e2e.h"

namespace {

// The hard limit of open files this process may give its children.
rlim_t hard_file_limit() {
  struct rlimit lim {};
  getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_max;
}

// The "Max open files" soft limit of a running process.
long soft_file_limit(pid_t pid) {
  std::istringstream limits(read_file("/proc/" + std::to_string(pid) + "/limits"));
  std::string line;
  while (std::getline(limits, line))
    if (line.rfind("Max open files", 0) == 0)
      return strtol(line.c_str() + 14, nullptr, 10);
  return -1;
}

// The media sequence number a playlist text starts at, -1 without one.
long media_sequence(const std::string &playlist) {
  size_t at = playlist.find("#EXT-X-MEDIA-SEQUENCE:");
  return at == std::string::npos ? -1 : strtol(playlist.c_str() + at + 22, nullptr, 10);
}

struct LimitsTest : E2E {
  // Starts the service with the given soft and hard limits of open files.
  void start_limited(rlim_t soft, rlim_t hard) {
    std::string limit = "--nofile=" + std::to_string(soft) + ":" + std::to_string(hard);
    spawn(service, {"/usr/bin/prlimit", limit, VIDSTOW, "-d", "-v", "-f", conf}, dir, "vidstow");
  }
};

TEST_F(LimitsTest, FiftyCamerasUnderTheStockSoftLimitAllRelay) {
  const rlim_t stock = 1024;
  rlim_t hard = hard_file_limit();
  if (hard != RLIM_INFINITY && hard < 4096)
    GTEST_SKIP() << "the hard limit of open files here is " << hard
                 << ", too small to raise 1024 for 50 cameras";
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--width", "160", "--height", "120"});
  ASSERT_FALSE(url.empty()) << cam.err();
  std::string groups;
  for (int i = 0; i < 50; i++)
    groups += "[cam" + std::to_string(i) + "]\nurl=" + url + "\n";
  configure("target-duration=1\nplaylist-length=2\n", groups);
  start_limited(stock, hard);
  for (int i = 0; i < 50; i++) {
    std::string name = "cam" + std::to_string(i);
    ASSERT_TRUE(wait_segments(name, 1, 90)) << name << ": " << state_word(camdir(name));
  }
  ASSERT_TRUE(service.running());
  EXPECT_GT(soft_file_limit(service.pid), static_cast<long>(stock));
  EXPECT_EQ(log().find("need up to"), std::string::npos) << log();
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(20));
  EXPECT_EQ(service.exit_code(), 0);
}

TEST_F(LimitsTest, AHardLimitFarTooSmallIsSaidAndCrashesNothing) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {});
  ASSERT_FALSE(url.empty()) << cam.err();
  std::string groups;
  for (int i = 0; i < 6; i++)
    groups += "[cam" + std::to_string(i) + "]\nurl=" + url + "\n";
  configure("target-duration=1\n", groups);
  // Room for about 3 relays beside the 6 directories.
  start_limited(80, 80);
  ASSERT_TRUE(wait_for(
      [&] { return service.err().find("open files, but the limit is 80") != std::string::npos; }, 10))
      << log();
  EXPECT_NE(service.err().find("LimitNOFILE="), std::string::npos) << service.err();
  // The cameras that fit relay; the others wait for room, and say why.
  std::string relayed;
  ASSERT_TRUE(wait_for(
      [&] {
        for (int i = 0; i < 6 && relayed.empty(); i++)
          if (playlist_segments(camdir("cam" + std::to_string(i)) + "/playlist.m3u8").size() >= 2)
            relayed = "cam" + std::to_string(i);
        return !relayed.empty();
      },
      30))
      << log();
  ASSERT_TRUE(wait_for([&] { return log().find("no file descriptors to spare") != std::string::npos; }, 20))
      << log();
  std::string before = read_file(camdir(relayed) + "/playlist.m3u8");
  EXPECT_TRUE(wait_for([&] { return read_file(camdir(relayed) + "/playlist.m3u8") != before; }, 10));
  ASSERT_TRUE(service.running()) << log();
  int relaying = 0;
  for (int i = 0; i < 6; i++)
    relaying += state_word(camdir("cam" + std::to_string(i))) == "CONNECTED" ? 1 : 0;
  EXPECT_GE(relaying, 1);
  EXPECT_LT(relaying, 6);
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(20));
  EXPECT_EQ(service.exit_code(), 0) << log();
}

// Open descriptors of a running process.
size_t open_descriptors(pid_t pid) {
  g_autoptr(GDir) fds = g_dir_open(("/proc/" + std::to_string(pid) + "/fd").c_str(), 0, nullptr);
  size_t n = 0;
  while (fds != nullptr && g_dir_read_name(fds) != nullptr)
    n++;
  return n;
}

// Cameras whose port never accepts beside cameras that answer, under a hard
// limit of 128 open files (room for 6 relays beside the 16 directories and
// locks): the failing ones probe again and again, and yet every answering
// camera gets its turn and relays.
TEST_F(LimitsTest, AnsweringCamerasRelayBesideCamerasThatNeverAccept) {
  child_t cam;
  std::string url =
      start_testcam(cam, dir, "cam", {"--width", "160", "--height", "120", "--audio", "aac-generic"});
  ASSERT_FALSE(url.empty()) << cam.err();
  std::vector<std::unique_ptr<refused_port_t>> refusing;
  std::string groups;
  for (int i = 0; i < 10; i++) {
    refusing.push_back(std::make_unique<refused_port_t>());
    ASSERT_GT(refusing.back()->port, 0);
    groups += "[off" + std::to_string(i) +
              "]\nurl=rtsp://127.0.0.1:" + std::to_string(refusing.back()->port) + "/cam\n";
  }
  for (int i = 0; i < 6; i++)
    groups += "[cam" + std::to_string(i) + "]\nurl=" + url + "\n";
  configure("target-duration=1\nplaylist-length=3\n", groups);
  start_limited(128, 128);
  gint64 started = g_get_monotonic_time();
  for (int i = 0; i < 6; i++) {
    std::string name = "cam" + std::to_string(i);
    ASSERT_TRUE(wait_segments(name, 1, 40)) << name << ": " << state_word(camdir(name)) << "\n" << log();
  }
  std::printf("6 answering cameras beside 10 that never accept, hard limit 128: all relay after %.1f s, %zu "
              "descriptors open\n",
              static_cast<double>(g_get_monotonic_time() - started) / G_USEC_PER_SEC,
              open_descriptors(service.pid));
  EXPECT_NE(service.err().find("the limit is 128; about 6 can relay at once"), std::string::npos)
      << service.err();
  // They go on relaying while the others keep failing.
  std::string before = read_file(camdir("cam5") + "/playlist.m3u8");
  EXPECT_TRUE(wait_for([&] { return read_file(camdir("cam5") + "/playlist.m3u8") != before; }, 10));
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(state_word(camdir("cam" + std::to_string(i))), "CONNECTED") << i;
  // A camera short of descriptors says so once, not at every attempt.
  for (int i = 0; i < 10; i++)
    EXPECT_LE(count_substr(log(), "camera off" + std::to_string(i) + ": not "), 1) << log();
  ASSERT_TRUE(service.running()) << log();
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(20));
  EXPECT_EQ(service.exit_code(), 0) << log();
}

// Cameras that accept the connection and never answer, started first, take
// every share of a hard limit of 172 open files while they wait 20 s for an
// answer, and take them again as they try again at once. The answering
// cameras, waiting in line meanwhile, get the shares given back first.
TEST_F(LimitsTest, AnsweringCamerasGetTheirTurnBeforeSilentCamerasTryAgain) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--width", "160", "--height", "120"});
  ASSERT_FALSE(url.empty()) << cam.err();
  // Bound and listening, never accepting: the kernel completes each
  // connection and nothing ever answers.
  refused_port_t silent;
  ASSERT_GT(silent.port, 0);
  ASSERT_EQ(listen(silent.fd, 128), 0);
  std::string groups;
  for (int i = 0; i < 26; i++)
    groups +=
        "[mute" + std::to_string(i) + "]\nurl=rtsp://127.0.0.1:" + std::to_string(silent.port) + "/cam\n";
  for (int i = 0; i < 4; i++)
    groups += "[cam" + std::to_string(i) + "]\nurl=" + url + "\n";
  configure("target-duration=1\nplaylist-length=3\n", groups);
  start_limited(172, 172);
  // Short of descriptors for their directories or for their probes.
  ASSERT_TRUE(wait_for([&] { return log().find("no file descriptor") != std::string::npos; }, 10)) << log();
  gint64 started = g_get_monotonic_time();
  for (int i = 0; i < 4; i++) {
    std::string name = "cam" + std::to_string(i);
    ASSERT_TRUE(wait_segments(name, 1, 40)) << name << ": " << state_word(camdir(name)) << "\n" << log();
  }
  std::printf("4 answering cameras behind 26 silent ones, hard limit 172: all relay after %.1f s, %zu "
              "descriptors open\n",
              static_cast<double>(g_get_monotonic_time() - started) / G_USEC_PER_SEC,
              open_descriptors(service.pid));
  ASSERT_TRUE(service.running()) << log();
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(20));
  EXPECT_EQ(service.exit_code(), 0) << log();
}

using DirectoryTest = E2E;

// A camera directory that is a regular file, and one that the service
// (unprivileged) cannot write, next to a healthy camera: the process lives,
// the healthy camera relays, the others say why once and keep trying.
TEST_F(DirectoryTest, UnwritableCameraDirectoriesLeaveTheOthersRunning) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {});
  ASSERT_FALSE(url.empty()) << cam.err();
  write_file(camdir("filecam"), "not a directory\n");
  ASSERT_EQ(g_mkdir(camdir("rocam").c_str(), 0755), 0);
  configure("target-duration=1\n",
            "[good]\nurl=" + url + "\n[filecam]\nurl=" + url + "\n[rocam]\nurl=" + url + "\n");
  std::vector<std::string> argv = {VIDSTOW, "-d", "-v", "-f", conf};
  if (getuid() == 0) {
    // As the unprivileged user the units run it as: basedir is its own,
    // the directory of rocam stays root's.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(base.c_str(), 65534, 65534), 0);
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  } else {
    ASSERT_EQ(chmod(camdir("rocam").c_str(), 0555), 0);
  }
  spawn(service, argv, dir, "vidstow");
  ASSERT_TRUE(wait_segments("good", 2, 20)) << log();
  const std::string file_line =
      "camera filecam: cannot write into " + camdir("filecam") + ": Not a directory";
  const std::string ro_line = "camera rocam: cannot write into " + camdir("rocam") + ": Permission denied";
  ASSERT_TRUE(wait_for([&] { return log().find(ro_line) != std::string::npos; }, 10)) << log();
  ASSERT_TRUE(wait_for([&] { return log().find(file_line) != std::string::npos; }, 10)) << log();
  // 30 s of trying again every 5 s: the process lives, the healthy camera
  // relays, and each fault was said once.
  gint64 end = g_get_monotonic_time() + gint64{30} * G_USEC_PER_SEC;
  std::string last = read_file(camdir("good") + "/playlist.m3u8");
  int changes = 0;
  while (g_get_monotonic_time() < end) {
    ASSERT_TRUE(service.running()) << log();
    std::string now = read_file(camdir("good") + "/playlist.m3u8");
    changes += now != last ? 1 : 0;
    last = now;
    wait_for([] { return false; }, 0.5);
  }
  EXPECT_GE(changes, 15);
  EXPECT_EQ(state_word(camdir("good")), "CONNECTED");
  EXPECT_EQ(count_substr(log(), file_line), 1) << log();
  EXPECT_EQ(count_substr(log(), ro_line), 1) << log();
  EXPECT_GE(count_substr(log(), "camera_reconnect (camera rocam)"), 4) << log();
  EXPECT_FALSE(file_exists(camdir("rocam") + "/playlist.m3u8"));
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(10));
  EXPECT_EQ(service.exit_code(), 0) << log();
}

TEST_F(DirectoryTest, BasedirThatCannotBeWrittenIsSaidAtStart) {
  if (getuid() != 0)
    GTEST_SKIP() << "needs root to run the service as another user";
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  configure("", "[cam]\nurl=rtsp://127.0.0.1:9/x\n");
  spawn(service,
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", VIDSTOW, "-d", "-f", conf},
        dir, "vidstow");
  ASSERT_TRUE(wait_for([&] { return log().find("cannot create " + camdir("cam")) != std::string::npos; }, 10))
      << log();
  EXPECT_NE(service.err().find("directory " + base + " is not writable"), std::string::npos) << service.err();
  ASSERT_TRUE(service.running());
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(10));
  EXPECT_EQ(service.exit_code(), 0);
}

// A camera restarted on its port without audio, and then with H.265 only:
// the first is relayed as it is now, the second is said to have no H.264.
TEST_F(DirectoryTest, ACameraThatChangesIsRelayedAsItIsNow) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--audio", "aac-generic"});
  ASSERT_FALSE(url.empty()) << cam.err();
  configure("target-duration=1\nplaylist-length=3\n", "[cam]\nurl=" + url + "\n");
  start();
  ASSERT_TRUE(wait_segments("cam", 2, 20)) << log();
  std::string first = playlist_segments(camdir("cam") + "/playlist.m3u8").back();
  EXPECT_GT(probe_packets(camdir("cam") + "/" + first)["aac"], 0);

  cam.signal(SIGKILL);
  ASSERT_TRUE(cam.wait_exit(5));
  // Once the camera is probed again, the lost relay's last segment is listed.
  ASSERT_TRUE(wait_state("cam", "CONNECTING", 30)) << log();
  std::string old_last = playlist_segments(camdir("cam") + "/playlist.m3u8").back();
  child_t silent;
  ASSERT_TRUE(restart_testcam(silent, dir, "silent", url_port(url)));
  std::string fresh;
  ASSERT_TRUE(wait_for(
      [&] {
        std::vector<std::string> listed = playlist_segments(camdir("cam") + "/playlist.m3u8");
        fresh = listed.empty() ? "" : listed.back();
        return fresh > old_last;
      },
      40))
      << log();
  std::map<std::string, long> packets = probe_packets(camdir("cam") + "/" + fresh);
  EXPECT_GT(packets["h264"], 0);
  EXPECT_EQ(packets["aac"], 0);
  EXPECT_EQ(log().find("Delayed linking failed"), std::string::npos) << log();

  silent.signal(SIGKILL);
  ASSERT_TRUE(silent.wait_exit(5));
  child_t hevc;
  ASSERT_TRUE(restart_testcam(hevc, dir, "hevc", url_port(url), {"--video", "h265"}));
  ASSERT_TRUE(wait_state("cam", "ERROR:NO_H264", 40)) << log();
  EXPECT_NE(log().find("no h264 stream: " + url + "; retry in 5sec (camera cam)"), std::string::npos);
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(10));
  EXPECT_EQ(service.exit_code(), 0);
}

// The oldest listed segment removed by a cleanup job: forgotten, the relay
// goes on.
TEST_F(DirectoryTest, ASegmentRemovedFromOutsideIsForgotten) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {});
  ASSERT_FALSE(url.empty()) << cam.err();
  configure("target-duration=1\nplaylist-length=4\n", "[cam]\nurl=" + url + "\n");
  start();
  ASSERT_TRUE(wait_segments("cam", 4, 30)) << log();
  std::string playlist = camdir("cam") + "/playlist.m3u8";
  std::string oldest = playlist_segments(playlist).front();
  ASSERT_EQ(g_unlink((camdir("cam") + "/" + oldest).c_str()), 0);
  long sequence = media_sequence(read_file(playlist));
  std::set<std::string> seen;
  gint64 end = g_get_monotonic_time() + gint64{8} * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < end) {
    std::string text = read_file(playlist);
    ASSERT_GE(media_sequence(text), sequence) << text;
    sequence = media_sequence(text);
    for (const auto &name : playlist_segments(playlist))
      seen.insert(name);
    EXPECT_EQ(state_word(camdir("cam")), "CONNECTED");
    wait_for([] { return false; }, 0.1);
  }
  EXPECT_GE(seen.size(), 8u);
  EXPECT_EQ(count_substr(read_file(playlist), "#EXT-X-DISCONTINUITY\n"), 0) << read_file(playlist);
  for (const auto &name : playlist_segments(playlist))
    EXPECT_NE(name, oldest);
  EXPECT_EQ(log().find("DICONNECTED"), std::string::npos);
  EXPECT_EQ(count_substr(log(), "session start: "), 1) << log();
  EXPECT_EQ(log().find("cannot remove"), std::string::npos) << log();
}

// A lock file removed while the camera relays: the camera lets go of the
// directory within seconds, and waits if another instance has taken it
// meanwhile, leaving that one's state file alone.
TEST_F(DirectoryTest, ALockFileRemovedWhileRelayingIsTakenAnew) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {});
  ASSERT_FALSE(url.empty()) << cam.err();
  configure("target-duration=1\nplaylist-length=3\n", "[cam]\nurl=" + url + "\n");
  start();
  ASSERT_TRUE(wait_segments("cam", 1, 20)) << log();
  ASSERT_EQ(g_unlink((camdir("cam") + "/.lock").c_str()), 0);
  child_t second;
  spawn(second, {VIDSTOW, "-d", "-v", "-f", conf}, dir, "second");
  const std::string lost = camdir("cam") + "/.lock was removed or replaced";
  ASSERT_TRUE(wait_for([&] { return log().find(lost) != std::string::npos; }, 10)) << log();
  const std::string held = camdir("cam") + " is in use by process " + std::to_string(second.pid);
  ASSERT_TRUE(wait_for([&] { return log().find(held) != std::string::npos; }, 15)) << log();
  EXPECT_TRUE(wait_state("cam", "CONNECTED", 5));
  EXPECT_EQ(read_file(camdir("cam") + "/.lock"), std::to_string(second.pid) + "\n");
  second.signal(SIGINT);
  ASSERT_TRUE(second.wait_exit(10));
}

// A second instance on the same configuration leaves the first one's cameras
// alone, says which process holds them, and takes over when it stops.
TEST_F(DirectoryTest, ASecondInstanceWaitsForTheFirst) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {});
  ASSERT_FALSE(url.empty()) << cam.err();
  configure("target-duration=1\nplaylist-length=3\n", "[cam]\nurl=" + url + "\n");
  start();
  ASSERT_TRUE(wait_segments("cam", 2, 20)) << log();
  child_t second;
  spawn(second, {VIDSTOW, "-d", "-v", "-f", conf}, dir, "second");
  const std::string held = camdir("cam") + " is in use by process " + std::to_string(service.pid);
  ASSERT_TRUE(wait_for([&] { return (second.out() + second.err()).find(held) != std::string::npos; }, 10))
      << second.out() + second.err();
  // Ten seconds side by side: the first instance's output goes on as one
  // session, and the second writes nothing, not even the state.
  std::string playlist = camdir("cam") + "/playlist.m3u8";
  long sequence = media_sequence(read_file(playlist));
  gint64 end = g_get_monotonic_time() + gint64{10} * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < end) {
    std::string text = read_file(playlist);
    ASSERT_GE(media_sequence(text), sequence) << text;
    sequence = media_sequence(text);
    EXPECT_EQ(state_word(camdir("cam")), "CONNECTED");
    ASSERT_TRUE(second.running()) << second.err();
    wait_for([] { return false; }, 0.1);
  }
  EXPECT_EQ(count_substr(read_file(playlist), "#EXT-X-DISCONTINUITY\n"), 0) << read_file(playlist);
  std::string second_log = second.out() + second.err();
  EXPECT_EQ(count_substr(second_log, held), 1) << second_log;
  EXPECT_EQ(second_log.find("session start"), std::string::npos) << second_log;

  // The first stops: the second takes the camera over and continues the
  // playlist.
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(10));
  EXPECT_EQ(service.exit_code(), 0);
  ASSERT_TRUE(
      wait_for([&] { return (second.out() + second.err()).find("session start") != std::string::npos; }, 20))
      << second.out() + second.err();
  ASSERT_TRUE(
      wait_for([&] { return read_file(playlist).find("#EXT-X-DISCONTINUITY\n") != std::string::npos; }, 20));
  EXPECT_GE(media_sequence(read_file(playlist)), sequence);
  EXPECT_TRUE(wait_state("cam", "CONNECTED", 5)) << state_word(camdir("cam"));
  second.signal(SIGINT);
  ASSERT_TRUE(second.wait_exit(10));
  EXPECT_EQ(second.exit_code(), 0);
}

} // namespace
