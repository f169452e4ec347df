// The files of a camera directory: where the state file is written after a
// reload that moves basedir, how its faults and the lock's are said, and
// the modes the files get.
#include <sys/stat.h>
#include <unistd.h>

#include "e2e.h"

namespace {

using FilesTest = E2E;

mode_t mode_of(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A reload that moves basedir: the camera that moves, and the one removed in
// the same reload, withdraw "CONNECTED" in the directories they held, and
// nothing is written (or said) about the removed camera in the new basedir.
TEST_F(FilesTest, AReloadThatMovesBasedirWithdrawsTheOldStates) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {});
  ASSERT_FALSE(url.empty()) << cam.err();
  configure("target-duration=1\nplaylist-length=3\n", "[stay]\nurl=" + url + "\n[gone]\nurl=" + url + "\n");
  start();
  ASSERT_TRUE(wait_segments("stay", 2, 20)) << log();
  ASSERT_TRUE(wait_segments("gone", 2, 20)) << log();
  std::string old_base = base;
  base = dir + "/hls2";
  ASSERT_EQ(g_mkdir(base.c_str(), 0755), 0);
  configure("target-duration=1\nplaylist-length=3\n", "[stay]\nurl=" + url + "\n");
  service.signal(SIGHUP);
  ASSERT_TRUE(wait_segments("stay", 2, 20)) << log();
  EXPECT_EQ(state_word(camdir("stay")), "CONNECTED");
  EXPECT_EQ(state_word(old_base + "/stay"), "DICONNECTED");
  EXPECT_EQ(state_word(old_base + "/gone"), "DICONNECTED");
  EXPECT_FALSE(file_exists(camdir("gone"))) << "the removed camera wrote into the new basedir";
  EXPECT_EQ(service.err().find("camera_set_state: cannot open"), std::string::npos) << service.err();
  // The old directories are let go of: another instance may take them.
  std::string old_conf = dir + "/old.conf";
  write_file(old_conf, "[generic]\nbasedir=" + old_base + "\ntarget-duration=1\n[gone]\nurl=" + url + "\n");
  child_t second;
  spawn(second, {VIDSTOW, "-d", "-v", "-f", old_conf}, dir, "second");
  EXPECT_TRUE(wait_for([&] { return state_word(old_base + "/gone") == "CONNECTED"; }, 20))
      << second.out() << second.err();
  second.signal(SIGINT);
  EXPECT_TRUE(second.wait_exit(10));
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(10));
  EXPECT_EQ(service.exit_code(), 0) << log();
  EXPECT_EQ(state_word(camdir("stay")), "DICONNECTED");
}

// A playlist that cannot be replaced (a directory in its place) lists no
// segment, however many are written: the camera is not connected until one
// is listed.
TEST_F(FilesTest, ACameraIsConnectedOnlyOnceItsPlaylistListsASegment) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {});
  ASSERT_FALSE(url.empty()) << cam.err();
  ASSERT_EQ(g_mkdir_with_parents((camdir("cam") + "/playlist.m3u8/x").c_str(), 0755), 0);
  configure("target-duration=1\n", "[cam]\nurl=" + url + "\n");
  start();
  ASSERT_TRUE(wait_for([&] { return file_exists(camdir("cam") + "/segment00002.ts"); }, 20)) << log();
  EXPECT_NE(log().find("cannot write " + camdir("cam") + "/playlist.m3u8: Is a directory"),
            std::string::npos);
  EXPECT_EQ(state_word(camdir("cam")), "CONNECTING");
  remove_tree(camdir("cam") + "/playlist.m3u8");
  ASSERT_TRUE(wait_segments("cam", 1, 10)) << log();
  EXPECT_TRUE(wait_state("cam", "CONNECTED", 5)) << log();
}

// A state file that cannot be written is said once, not at every attempt;
// a lock file that cannot be opened is named.
TEST_F(FilesTest, StateAndLockFaultsAreSaidOnceAndNamed) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {});
  ASSERT_FALSE(url.empty()) << cam.err();
  // A file where the directory should be: the camera waits, trying again
  // every 5 s. A directory where the state file should be: the camera
  // relays, its state changes cannot be written. A directory where the
  // lock file should be.
  write_file(camdir("filecam"), "not a directory\n");
  ASSERT_EQ(g_mkdir_with_parents((camdir("stuck") + "/state").c_str(), 0755), 0);
  ASSERT_EQ(g_mkdir_with_parents((camdir("lockdir") + "/.lock").c_str(), 0755), 0);
  configure("target-duration=1\n",
            "[filecam]\nurl=" + url + "\n[stuck]\nurl=" + url + "\n[lockdir]\nurl=" + url + "\n");
  start();
  ASSERT_TRUE(wait_segments("stuck", 2, 20)) << log();
  ASSERT_TRUE(wait_for([&] { return count_substr(log(), "camera_reconnect (camera filecam)") >= 2; }, 20))
      << log();
  const std::string file_line =
      "camera filecam: camera_set_state: cannot open " + camdir("filecam") + "/state\n";
  const std::string stuck_line =
      "camera stuck: camera_set_state: cannot open " + camdir("stuck") + "/state\n";
  const std::string lock_line = "camera lockdir: cannot open " + camdir("lockdir") + "/.lock: Is a directory";
  EXPECT_EQ(count_substr(service.err(), file_line), 1) << service.err();
  EXPECT_EQ(count_substr(service.err(), stuck_line), 1) << service.err();
  EXPECT_EQ(count_substr(log(), lock_line), 1) << log();
  EXPECT_EQ(log().find("cannot write into " + camdir("lockdir")), std::string::npos) << log();

  // The directory can be had: the camera relays, and a later fault is said
  // again.
  ASSERT_EQ(g_unlink(camdir("filecam").c_str()), 0);
  ASSERT_TRUE(wait_segments("filecam", 1, 20)) << log();
  // The state follows the playlist that lists the first segment.
  EXPECT_TRUE(wait_state("filecam", "CONNECTED", 5)) << log();
  remove_tree(camdir("filecam"));
  write_file(camdir("filecam"), "not a directory\n");
  ASSERT_TRUE(wait_for([&] { return count_substr(service.err(), file_line) == 2; }, 20)) << log();
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(10));
  EXPECT_EQ(service.exit_code(), 0) << log();
}

// Under umask 002 the state file, the playlist, the segments and the
// metrics file are all 0664: the umask decides, for every file alike.
TEST_F(FilesTest, TheUmaskDecidesTheModes) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {});
  ASSERT_FALSE(url.empty()) << cam.err();
  std::string metrics = dir + "/vidstow.prom";
  configure("target-duration=1\nmetrics-file=" + metrics + "\n", "[cam]\nurl=" + url + "\n");
  mode_t before = umask(002);
  start();
  umask(before);
  ASSERT_TRUE(wait_segments("cam", 1, 20)) << log();
  ASSERT_TRUE(wait_state("cam", "CONNECTED", 5));
  std::string segment = playlist_segments(camdir("cam") + "/playlist.m3u8").front();
  for (const auto &path :
       {camdir("cam") + "/state", camdir("cam") + "/playlist.m3u8", camdir("cam") + "/" + segment, metrics})
    EXPECT_EQ(mode_of(path), 0664u) << std::oct << path << " " << mode_of(path);
  EXPECT_EQ(mode_of(camdir("cam")), 0775u);
}

// A basedir that every user may write, without the sticky bit, is said at
// start.
TEST_F(FilesTest, ABasedirOpenToEveryUserIsSaidAtStart) {
  configure("", "[cam]\nurl=rtsp://127.0.0.1:9/x\n");
  const std::string line = "directory " + base + " is writable by every user and has no sticky bit";
  for (mode_t mode : {0777, 01777, 0755}) {
    ASSERT_EQ(chmod(base.c_str(), mode), 0);
    start();
    ASSERT_TRUE(wait_state("cam", "CONNECTING", 10)) << log();
    service.signal(SIGINT);
    ASSERT_TRUE(service.wait_exit(10));
    EXPECT_EQ(count_substr(service.err(), line), mode == 0777 ? 1 : 0) << std::oct << mode << service.err();
    remove_tree(camdir("cam"));
  }
}

} // namespace
