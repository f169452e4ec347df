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

using OwnReceiverTest = E2E;

TEST_F(OwnReceiverTest, ThreeCamerasRunOnAFewThreadsAndTheirSegmentsDecode) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--audio", "aac-generic"});
  ASSERT_FALSE(url.empty());
  std::string groups;
  for (const char *name : {"a", "b", "c"})
    groups += std::string("[") + name + "]\nurl=" + url + "\n";
  configure("target-duration=1\nmax-files=5\n", groups);
  start();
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

// The probe's DESCRIBE is the relay's: one connection, one description
// and one challenge answered, then SETUP and PLAY on it.
TEST_F(OwnReceiverTest, TheProbesDescriptionIsTheRelaysWithOneLogin) {
  child_t cam;
  const std::string pass = "s3cret";
  std::string url = start_testcam(cam, dir, "cam", {"--user", "viewer", "--log-requests"},
                                  {{"VIDSTOW_TESTCAM_PASS", pass}});
  ASSERT_FALSE(url.empty());
  configure("target-duration=1\n", "[locked]\nurl=" + url + "\nauth=1\nuser=viewer\npass=" + pass + "\n");
  start();
  ASSERT_TRUE(wait_segments("locked", 2, 20)) << cam.err();
  std::string requests = cam.err();
  auto count = [&](const std::string &method, const std::string &status) {
    int n = 0;
    size_t at = 0;
    while ((at = requests.find(" " + method + " ", at)) != std::string::npos) {
      size_t end = requests.find('\n', at);
      if (requests.substr(at, end - at).find("status=" + status) != std::string::npos)
        n++;
      at = end;
    }
    return n;
  };
  EXPECT_EQ(count("DESCRIBE", "200"), 1) << requests;
  EXPECT_LE(count("DESCRIBE", "401"), 1) << requests;
  EXPECT_EQ(count("PLAY", "200"), 1) << requests;
  EXPECT_EQ(count("SETUP", "401"), 0) << requests;
}

} // namespace
