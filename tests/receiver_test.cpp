// The receiver of our own: cameras relayed through the RTSP session and the
// receive loops run on a few threads for the whole service, and what they
// write decodes, with audio beside the video.
#include <dirent.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "e2e.h"

namespace {

// Threads of a process.
int thread_count(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/task";
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr)
    return -1;
  int count = 0;
  while (const dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.')
      count++;
  closedir(dir);
  return count;
}

struct OwnReceiverTest : E2E {
  void start_own() {
    spawn(service, {VIDSTOW, "-d", "-v", "-f", conf}, dir, "vidstow", {{"VIDSTOW_RECEIVER", "own"}});
  }
};

TEST_F(OwnReceiverTest, ThreeCamerasRunOnAFewThreadsAndTheirSegmentsDecode) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--audio", "aac-generic"});
  ASSERT_FALSE(url.empty());
  std::string groups;
  for (const char *name : {"a", "b", "c"})
    groups += std::string("[") + name + "]\nurl=" + url + "\n";
  configure("target-duration=1\nmax-files=5\n", groups);
  start_own();
  for (const char *name : {"a", "b", "c"})
    ASSERT_TRUE(wait_segments(name, 2, 30)) << name;
  // Not a dozen per camera: the loops, the main thread and a few of GLib's.
  int limit = static_cast<int>(std::thread::hardware_concurrency()) + 6;
  EXPECT_LE(thread_count(service.pid), limit);
  for (const char *name : {"a", "b", "c"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(state_word(camdir(name)), "CONNECTED");
    std::vector<std::string> segments = playlist_segments(camdir(name) + "/playlist.m3u8");
    ASSERT_FALSE(segments.empty());
    std::map<std::string, long> packets = probe_packets(camdir(name) + "/" + segments.back());
    EXPECT_GE(packets["h264"], 20);
    EXPECT_GE(packets["aac"], 20);
  }
}

} // namespace
