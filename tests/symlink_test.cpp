// Links planted under basedir (any local user can plant them when basedir
// sits in a world-writable directory): the service never writes, truncates,
// renames or removes anything through them, before start or while it runs.
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "e2e.h"

namespace {

using SymlinkTest = E2E;

// A file outside basedir that a planted link points to, and what it held.
struct target_t {
  std::string path;
  std::string text;
  mode_t mode = 0;
};

// Every file of a directory (not descending), name -> contents.
std::map<std::string, std::string> snapshot(const std::string &directory) {
  std::map<std::string, std::string> files;
  g_autoptr(GDir) listing = g_dir_open(directory.c_str(), 0, nullptr);
  if (listing == nullptr)
    return files;
  while (const gchar *name = g_dir_read_name(listing))
    files[name] = read_file(directory + "/" + name);
  return files;
}

mode_t mode_of(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool is_link(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Puts a link to target at path, replacing whatever is there at once (as an
// attacker racing the service would).
void plant(const std::string &target, const std::string &path) {
  std::string tmp = path + ".planting";
  ASSERT_EQ(symlink(target.c_str(), tmp.c_str()), 0) << path;
  ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0) << path;
}

// Links at the lock file, at the temporary names of the state file and of
// the playlist (the fixed ones of older versions, and names of the random
// form), and at the metrics file's temporary name; planted before the start
// and while the cameras relay. No target changes, and a camera whose lock is
// a link is refused with a message naming the lock file.
TEST_F(SymlinkTest, PlantedFileLinksAreNeverFollowed) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {});
  ASSERT_FALSE(url.empty()) << cam.err();
  std::string outside = dir + "/outside";
  std::string metrics_dir = dir + "/metrics";
  ASSERT_EQ(g_mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(g_mkdir(metrics_dir.c_str(), 0755), 0);
  std::vector<target_t> targets;
  // Plants a link at path to a new precious file.
  auto plant_new = [&](const std::string &path) {
    target_t t;
    t.path = outside + "/target" + std::to_string(targets.size());
    t.text = "root only, planted at " + path + "\n";
    t.mode = 0600;
    write_file(t.path, t.text);
    ASSERT_EQ(chmod(t.path.c_str(), t.mode), 0);
    targets.push_back(t);
    plant(t.path, path);
  };
  const std::vector<std::string> temporaries = {
      ".state.tmp",   ".playlist.m3u8.tmp", ".state.AAAAAA.tmp", ".playlist.m3u8.AAAAAA.tmp",
      ".state.x.tmp", "segment00099.ts",
  };
  ASSERT_EQ(g_mkdir(camdir("lock").c_str(), 0755), 0);
  ASSERT_EQ(g_mkdir(camdir("files").c_str(), 0755), 0);
  plant_new(camdir("lock") + "/.lock");
  for (const auto &name : temporaries)
    plant_new(camdir("files") + "/" + name);
  plant_new(metrics_dir + "/.vidstow.prom.tmp");
  configure("target-duration=1\nplaylist-length=3\nmetrics-file=" + metrics_dir + "/vidstow.prom\n",
            "[lock]\nurl=" + url + "\n[files]\nurl=" + url + "\n[running]\nurl=" + url + "\n");
  start();
  const std::string lock_line =
      "camera lock: cannot open " + camdir("lock") + "/.lock: it is a symbolic link, which is never followed";
  ASSERT_TRUE(wait_segments("files", 2, 20)) << log();
  ASSERT_TRUE(wait_segments("running", 2, 20)) << log();
  ASSERT_TRUE(wait_for([&] { return log().find(lock_line) != std::string::npos; }, 10)) << log();

  // While they relay: the same links in a running camera's directory (its
  // lock swapped for one), and again in the first one's.
  plant_new(camdir("running") + "/.lock");
  for (const auto &name : temporaries) {
    plant_new(camdir("running") + "/" + name);
    plant_new(camdir("files") + "/" + name);
  }
  // And at the names of the next segment files.
  std::string last = playlist_segments(camdir("files") + "/playlist.m3u8").back();
  uint64_t next = strtoull(last.c_str() + 7, nullptr, 10) + 1;
  for (uint64_t n = next; n < next + 3; n++) {
    g_autofree gchar *name = g_strdup_printf("segment%05" G_GUINT64_FORMAT ".ts", n);
    plant_new(camdir("files") + "/" + name);
  }
  // Every camera starts again: state files, playlists and locks are written
  // and taken anew.
  configure("target-duration=2\nplaylist-length=3\nmetrics-file=" + metrics_dir + "/vidstow.prom\n",
            "[lock]\nurl=" + url + "\n[files]\nurl=" + url + "\n[running]\nurl=" + url + "\n");
  service.signal(SIGHUP);
  const std::string running_line = "camera running: cannot open " + camdir("running") +
                                   "/.lock: it is a symbolic link, which is never followed";
  ASSERT_TRUE(wait_for([&] { return log().find(running_line) != std::string::npos; }, 15)) << log();
  ASSERT_TRUE(wait_for(
      [&] {
        std::string text = read_file(camdir("files") + "/playlist.m3u8");
        return count_substr(text, "#EXTINF:2.") >= 2;
      },
      20))
      << read_file(camdir("files") + "/playlist.m3u8") << log();
  EXPECT_EQ(state_word(camdir("files")), "CONNECTED");
  // The refused cameras say so once, and withdraw their state in their
  // own directory.
  ASSERT_TRUE(wait_for([&] { return count_substr(log(), "camera_reconnect (camera lock)") >= 3; }, 20));
  EXPECT_EQ(count_substr(log(), lock_line), 1) << log();
  EXPECT_EQ(count_substr(log(), running_line), 1) << log();
  EXPECT_EQ(state_word(camdir("lock")), "DICONNECTED");
  EXPECT_EQ(state_word(camdir("running")), "DICONNECTED");
  EXPECT_NE(read_file(metrics_dir + "/vidstow.prom").find("vidstow_cameras 3"), std::string::npos);
  EXPECT_FALSE(is_link(metrics_dir + "/vidstow.prom"));
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(10));
  EXPECT_EQ(service.exit_code(), 0) << log();

  for (const auto &t : targets) {
    EXPECT_EQ(read_file(t.path), t.text) << t.path;
    EXPECT_EQ(mode_of(t.path), t.mode) << t.path;
  }
  EXPECT_EQ(snapshot(outside).size(), targets.size());
  for (const char *name : {"files", "running"})
    EXPECT_FALSE(is_link(camdir(name) + "/state")) << name;
}

// A camera directory that is a link anyone may have planted (basedir is
// writable by every user) is refused before the start; one that is swapped
// for such a link while the camera relays is let go of: nothing is written
// into or removed from the link's target, the camera says so once and relays
// again once a real directory is back.
TEST_F(SymlinkTest, CameraDirectoryLinksAreNeverFollowed) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {});
  ASSERT_FALSE(url.empty()) << cam.err();
  // Two directories outside basedir, holding what a camera directory holds.
  std::string before_start = dir + "/before";
  std::string while_running = dir + "/running";
  for (const auto &target : {before_start, while_running}) {
    ASSERT_EQ(g_mkdir(target.c_str(), 0755), 0);
    write_file(target + "/state", "PRECIOUS\n");
    write_file(target + "/playlist.m3u8", "precious playlist\n");
    for (int i = 0; i < 30; i++) {
      g_autofree gchar *name = g_strdup_printf("segment%05d.ts", i);
      write_file(target + "/" + name, "precious segment\n");
    }
  }
  const std::map<std::string, std::string> before_files = snapshot(before_start);
  const std::map<std::string, std::string> running_files = snapshot(while_running);
  ASSERT_EQ(symlink(before_start.c_str(), camdir("linked").c_str()), 0);
  ASSERT_EQ(chmod(base.c_str(), 0777), 0);
  configure("target-duration=1\nplaylist-length=3\n",
            "[linked]\nurl=" + url + "\n[swapped]\nurl=" + url + "\n");
  start();
  const std::string linked_line = "camera linked: " + camdir("linked") +
                                  " is a symbolic link, which is not followed: " + base +
                                  " is writable by other users";
  ASSERT_TRUE(wait_for([&] { return log().find(linked_line) != std::string::npos; }, 10)) << log();
  ASSERT_TRUE(wait_segments("swapped", 3, 20)) << log();

  // The directory moves away and a link to the other one takes its place.
  std::string moved = dir + "/moved";
  ASSERT_EQ(rename(camdir("swapped").c_str(), moved.c_str()), 0);
  ASSERT_EQ(symlink(while_running.c_str(), camdir("swapped").c_str()), 0);
  const std::string swapped_line = "camera swapped: " + camdir("swapped") +
                                   " is a symbolic link, which is not followed: " + base +
                                   " is writable by other users";
  ASSERT_TRUE(wait_for([&] { return log().find(swapped_line) != std::string::npos; }, 10)) << log();
  // The relay stopped; its state says so in the directory it held.
  ASSERT_TRUE(wait_for([&] { return state_word(moved) == "DICONNECTED"; }, 10)) << log();
  int attempts = count_substr(log(), "camera_reconnect (camera swapped)");
  ASSERT_TRUE(
      wait_for([&] { return count_substr(log(), "camera_reconnect (camera swapped)") >= attempts + 2; }, 20))
      << log();
  EXPECT_EQ(snapshot(while_running), running_files);
  EXPECT_EQ(snapshot(before_start), before_files);
  EXPECT_EQ(count_substr(log(), swapped_line), 1) << log();
  EXPECT_EQ(count_substr(log(), linked_line), 1) << log();
  EXPECT_EQ(count_substr(service.err(), "camera_set_state: cannot open " + camdir("swapped") + "/state"), 1)
      << service.err();

  // A real directory again: the camera relays into it.
  ASSERT_EQ(g_unlink(camdir("swapped").c_str()), 0);
  ASSERT_EQ(g_mkdir(camdir("swapped").c_str(), 0755), 0);
  ASSERT_TRUE(wait_segments("swapped", 2, 20)) << log();
  EXPECT_EQ(state_word(camdir("swapped")), "CONNECTED");
  EXPECT_NE(log().find("camera swapped: " + camdir("swapped") + " is usable again"), std::string::npos)
      << log();
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(10));
  EXPECT_EQ(service.exit_code(), 0) << log();
  EXPECT_EQ(snapshot(while_running), running_files);
  EXPECT_EQ(snapshot(before_start), before_files);
}

// A camera that fails its probes again and again: its directory swapped for
// a link anyone may have planted is said and let go of all the same, as for
// a camera that relays.
TEST_F(SymlinkTest, ADirectorySwappedWhileTheCameraFailsIsLetGoOf) {
  refused_port_t refused;
  ASSERT_GT(refused.port, 0);
  ASSERT_EQ(chmod(base.c_str(), 0777), 0);
  configure("", "[cam]\nurl=rtsp://127.0.0.1:" + std::to_string(refused.port) + "/x\n");
  start();
  ASSERT_TRUE(wait_for([&] { return log().find("connection refused") != std::string::npos; }, 10)) << log();
  std::string moved = dir + "/moved";
  std::string target = dir + "/target";
  ASSERT_EQ(g_mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(rename(camdir("cam").c_str(), moved.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), camdir("cam").c_str()), 0);
  const std::string line = "camera cam: " + camdir("cam") +
                           " is a symbolic link, which is not followed: " + base +
                           " is writable by other users";
  ASSERT_TRUE(wait_for([&] { return log().find(line) != std::string::npos; }, 10)) << log();
  EXPECT_TRUE(wait_for([&] { return state_word(moved) == "DICONNECTED"; }, 5)) << log();
  EXPECT_TRUE(snapshot(target).empty());
}

// Cameras spread over disks by links in basedir: a link the operator made
// (owned by root or by the service's user, in a basedir only they may write)
// is followed, and the camera relays into the directory it names; one owned
// by another user is refused all the same.
TEST_F(SymlinkTest, ALinkTheOperatorMadeIsFollowedToTheCameraDirectory) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {});
  ASSERT_FALSE(url.empty()) << cam.err();
  std::string disk = dir + "/disk2";
  ASSERT_EQ(g_mkdir_with_parents((disk + "/garage").c_str(), 0755), 0);
  ASSERT_EQ(g_mkdir((disk + "/stranger").c_str(), 0755), 0);
  ASSERT_EQ(symlink((disk + "/garage").c_str(), camdir("garage").c_str()), 0);
  ASSERT_EQ(symlink((disk + "/stranger").c_str(), camdir("stranger").c_str()), 0);
  // Only root can give a link away; otherwise the stranger's is the user's.
  bool given_away = lchown(camdir("stranger").c_str(), 65534, 65534) == 0;
  configure("target-duration=1\n",
            "[garage]\nurl=" + url + "\n" + (given_away ? "[stranger]\nurl=" + url + "\n" : std::string()));
  start();
  ASSERT_TRUE(wait_segments("garage", 2, 20)) << log();
  EXPECT_EQ(state_word(disk + "/garage"), "CONNECTED");
  EXPECT_FALSE(playlist_segments(disk + "/garage/playlist.m3u8").empty());
  EXPECT_TRUE(is_link(camdir("garage")));
  EXPECT_EQ(log().find("camera garage: " + camdir("garage") + " is a symbolic link"), std::string::npos)
      << log();
  if (given_away) {
    const std::string line =
        "camera stranger: " + camdir("stranger") +
        " is a symbolic link, which is not followed: owned by user 65534, neither root nor "
        "vidstow's user; trying again every 5 s";
    EXPECT_TRUE(wait_for([&] { return log().find(line) != std::string::npos; }, 10)) << log();
    EXPECT_TRUE(snapshot(disk + "/stranger").empty());
  }
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(10));
  EXPECT_EQ(service.exit_code(), 0) << log();
  EXPECT_EQ(state_word(disk + "/garage"), "DICONNECTED");
}

} // namespace
