// HLS output and supervision, end to end: the real service relays the
// project's test camera and ffprobe reads what it wrote.
#include <dirent.h>
#include <sys/stat.h>

#include <set>
#include <sstream>

#include "e2e.h"

namespace {

using RelayTest = E2E;

struct Kind {
  const char *name;
  std::vector<std::string> args;
  bool audio;
};

const Kind KINDS[] = {
    {"h264", {}, false},
    {"mp4generic", {"--audio", "aac-generic"}, true},
    {"latm", {"--audio", "aac-latm"}, true},
    {"audiofirst", {"--audio", "aac-generic", "--audio-first"}, true},
    // G.711 is not relayed; the video must still be.
    {"pcmu", {"--audio", "pcmu"}, false},
};

// Every camera kind, over UDP and with -t, relayed by one service next to a
// camera that is down; every listed segment holds what the camera sends.
struct KindsTest : E2E, ::testing::WithParamInterface<bool> {};

TEST_P(KindsTest, EveryKindIsRelayed) {
  bool tcp = GetParam();
  child_t cams[std::size(KINDS)];
  std::string groups;
  for (size_t i = 0; i < std::size(KINDS); i++) {
    std::string url = start_testcam(cams[i], dir, KINDS[i].name, KINDS[i].args);
    ASSERT_FALSE(url.empty()) << KINDS[i].name << ": " << cams[i].err();
    groups += std::string("[") + KINDS[i].name + "]\nurl=" + url + "\n";
  }
  groups += "[down]\nurl=rtsp://127.0.0.1:9/none\n";
  configure("target-duration=1\nplaylist-length=3\n", groups);
  start(tcp ? std::vector<std::string>{"-t"} : std::vector<std::string>{});

  for (const auto &kind : KINDS) {
    ASSERT_TRUE(wait_state(kind.name, "CONNECTED", 15)) << kind.name << ": " << state_word(camdir(kind.name));
  }
  for (const auto &kind : KINDS) {
    ASSERT_TRUE(wait_segments(kind.name, 3, 20)) << kind.name;
    std::vector<std::string> listed = playlist_segments(camdir(kind.name) + "/playlist.m3u8");
    EXPECT_EQ(listed.front().rfind("segment", 0), 0u) << listed.front();
    const std::string newest = camdir(kind.name) + "/" + listed.back();
    std::map<std::string, long> packets = probe_packets(newest);
    EXPECT_GT(packets["h264"], 0) << kind.name << ": " << listed.back() << " (" << read_file(newest).size()
                                  << " bytes) in\n"
                                  << read_file(camdir(kind.name) + "/playlist.m3u8");
    if (kind.audio)
      EXPECT_GT(packets["aac"], 0) << kind.name;
    else
      EXPECT_EQ(packets["aac"], 0) << kind.name;
    EXPECT_EQ(state_word(camdir(kind.name)), "CONNECTED");
  }
  EXPECT_EQ(state_word(camdir("down")), "CONNECTING");
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(3));
  EXPECT_EQ(service.exit_code(), 0);
  for (const auto &kind : KINDS)
    EXPECT_NE(log().find("stop rtsp://127.0.0.1:"), std::string::npos) << kind.name;
}

INSTANTIATE_TEST_SUITE_P(Transport, KindsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "tcp" : "udp"; });

TEST_F(RelayTest, CameraWithCredentials) {
  child_t cam;
  const std::string pass = "Pa55-w0rd-z9";
  std::string url = start_testcam(cam, dir, "cam", {"--user", "viewer"}, {{"VIDSTOW_TESTCAM_PASS", pass}});
  ASSERT_FALSE(url.empty()) << cam.err();
  std::string with_userinfo = "rtsp://viewer:" + pass + "@" + url.substr(7);
  configure("target-duration=1\n", "[locked]\nurl=" + url + "\nauth=1\nuser=viewer\npass=" + pass +
                                       "\n[inline]\nurl=" + with_userinfo + "\n[wrong]\nurl=" + url +
                                       "\nauth=1\nuser=viewer\npass=nope\n");
  start();
  ASSERT_TRUE(wait_segments("locked", 2, 20));
  ASSERT_TRUE(wait_segments("inline", 2, 20));
  EXPECT_NE(state_word(camdir("wrong")), "CONNECTED");
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(3));
  std::string all = log() + read_file(camdir("locked") + "/state") + read_file(camdir("inline") + "/state");
  EXPECT_EQ(all.find(pass), std::string::npos);
  EXPECT_NE(all.find("rtsp://viewer:***@"), std::string::npos) << all;
}

TEST_F(RelayTest, StalledCameraIsDetectedAndReconnected) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--stall-after", "4"});
  ASSERT_FALSE(url.empty()) << cam.err();
  configure("target-duration=1\n", "[stall]\nurl=" + url + "\n");
  start();
  ASSERT_TRUE(wait_state("stall", "CONNECTED", 10));
  ASSERT_TRUE(wait_state("stall", "DICONNECTED", 35)) << state_word(camdir("stall"));
  EXPECT_NE(log().find("[stall]"), std::string::npos);
  // A new probe follows 5 s later; the camera still answers and is relayed
  // again, but sends nothing: CONNECTING, not CONNECTED.
  EXPECT_TRUE(wait_for([&] { return count_substr(log(), "session start: " + url) >= 2; }, 10)) << log();
  EXPECT_EQ(state_word(camdir("stall")), "CONNECTING");
  EXPECT_EQ(count_substr(log(), "camera_reconnect"), 1);
}

TEST_F(RelayTest, KilledCameraIsReconnectedWhenBack) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {});
  ASSERT_FALSE(url.empty()) << cam.err();
  std::string port = url.substr(url.rfind(':') + 1);
  port = port.substr(0, port.find('/'));
  configure("target-duration=1\n", "[cam]\nurl=" + url + "\n");
  start();
  ASSERT_TRUE(wait_segments("cam", 2, 20));
  cam.signal(SIGKILL);
  ASSERT_TRUE(cam.wait_exit(5));
  ASSERT_TRUE(wait_state("cam", "DICONNECTED", 25)) << state_word(camdir("cam"));
  gint64 lost = g_get_monotonic_time();
  ASSERT_TRUE(wait_state("cam", "CONNECTING", 8));
  double gap = static_cast<double>(g_get_monotonic_time() - lost) / G_USEC_PER_SEC;
  EXPECT_GT(gap, 3.5);
  std::string before = read_file(camdir("cam") + "/playlist.m3u8");
  child_t back;
  std::vector<std::string> argv = {TESTCAM, "--port", port, "--width", "320", "--height", "240"};
  spawn(back, argv, dir, "back");
  ASSERT_TRUE(wait_state("cam", "CONNECTED", 30)) << state_word(camdir("cam"));
  EXPECT_TRUE(wait_for(
      [&] {
        std::string now = read_file(camdir("cam") + "/playlist.m3u8");
        return now != before && playlist_segments(camdir("cam") + "/playlist.m3u8").size() >= 2;
      },
      15));
}

// Names every entry below dir, recursively, as paths relative to it.
void list_tree(const std::string &root, const std::string &rel, std::set<std::string> &out) {
  DIR *d = opendir((root + "/" + rel).c_str());
  if (d == nullptr)
    return;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..")
      continue;
    std::string path = rel;
    if (!path.empty())
      path += "/";
    path += name;
    out.insert(path);
    if (e->d_type == DT_DIR)
      list_tree(root, path, out);
  }
  closedir(d);
}

TEST_F(RelayTest, ConfigurationValuesCannotChangeThePipeline) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {});
  ASSERT_FALSE(url.empty()) << cam.err();
  const std::string odd = "cam %d 100% ! \"q\" x=y";
  configure("target-duration=1\n", "[" + odd + "]\nurl=" + url + "\n[inject]\nurl=" + url +
                                       " ! filesink location=" + dir + "/evil.ts\n");
  start();
  ASSERT_TRUE(wait_segments(odd, 2, 20)) << state_word(camdir(odd));
  std::set<std::string> tree;
  list_tree(dir, "", tree);
  for (const auto &entry : tree) {
    bool expected = entry == "hls" || entry == "hls.conf" || entry.rfind("cam.", 0) == 0 ||
                    entry.rfind("vidstow.", 0) == 0 || entry == "hls/inject" || entry == "hls/inject/state" ||
                    entry == "hls/inject/.lock" || entry == "hls/" + odd + "/.lock" ||
                    entry == "hls/" + odd || entry == "hls/" + odd + "/state" ||
                    entry == "hls/" + odd + "/playlist.m3u8" || entry.rfind("hls/" + odd + "/rec", 0) == 0 ||
                    (entry.rfind("hls/" + odd + "/segment", 0) == 0 && entry.size() == odd.size() + 20);
    EXPECT_TRUE(expected) << entry;
  }
  EXPECT_NE(state_word(camdir("inject")), "CONNECTED");
}

TEST_F(RelayTest, PlaylistNeverListsAMissingSegment) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--gop", "1"});
  ASSERT_FALSE(url.empty()) << cam.err();
  configure("target-duration=1\nplaylist-length=2\n", "[cam]\nurl=" + url + "\n");
  start();
  ASSERT_TRUE(wait_segments("cam", 2, 20));
  int polls = 0;
  std::string missing;
  gint64 end = g_get_monotonic_time() + gint64{8} * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < end && missing.empty()) {
    std::vector<std::string> listed = playlist_segments(camdir("cam") + "/playlist.m3u8");
    for (const auto &name : listed)
      if (!file_exists(camdir("cam") + "/" + name))
        missing = name;
    polls++;
    g_usleep(20000);
  }
  EXPECT_EQ(missing, "") << "after " << polls << " polls";
  // Two segments, or more where two list less than three target durations.
  std::string text = read_file(camdir("cam") + "/playlist.m3u8");
  double listed = 0;
  for (size_t at = text.find("#EXTINF:"); at != std::string::npos; at = text.find("#EXTINF:", at + 1))
    listed += g_ascii_strtod(text.c_str() + at + 8, nullptr);
  EXPECT_GE(listed, 3.0) << text;
  EXPECT_GE(playlist_segments(camdir("cam") + "/playlist.m3u8").size(), 2u);
}

// With key frames every second and target-duration=2, every segment holds
// two seconds: the sink must not cut each second into a segment of its own.
// A session's first segment ends at the first key frame past half the
// target, so it is left out.
TEST_F(RelayTest, SegmentsLastTheTargetDuration) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--gop", "1", "--audio", "aac-generic"});
  ASSERT_FALSE(url.empty()) << cam.err();
  configure("target-duration=2\nplaylist-length=5\n", "[cam]\nurl=" + url + "\n");
  start();
  ASSERT_TRUE(wait_segments("cam", 4, 30));
  std::string playlist = read_file(camdir("cam") + "/playlist.m3u8");
  EXPECT_NE(playlist.find("#EXT-X-TARGETDURATION:2\n"), std::string::npos) << playlist;
  std::istringstream lines(playlist);
  std::string line;
  double seconds = 0;
  int checked = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("#EXTINF:", 0) == 0) {
      seconds = g_ascii_strtod(line.c_str() + 8, nullptr);
    } else if (line.rfind("segment", 0) == 0 && line != "segment00000.ts") {
      EXPECT_GT(seconds, 1.5) << line << "\n" << playlist;
      EXPECT_LT(seconds, 2.5) << line << "\n" << playlist;
      checked++;
    }
  }
  EXPECT_GE(checked, 3) << playlist;
}

// A playlist's segments, in runs: each session's, the first run from the
// top, every later one from an EXT-X-DISCONTINUITY.
struct listed_segment_t {
  std::string uri;
  double duration = 0;
};

std::vector<std::vector<listed_segment_t>> playlist_runs(const std::string &text) {
  std::vector<std::vector<listed_segment_t>> runs(1);
  std::istringstream lines(text);
  std::string line;
  double duration = 0;
  while (std::getline(lines, line)) {
    if (line == "#EXT-X-DISCONTINUITY" && !runs.back().empty())
      runs.emplace_back();
    else if (line.rfind("#EXTINF:", 0) == 0)
      duration = g_ascii_strtod(line.c_str() + 8, nullptr);
    else if (!line.empty() && line[0] != '#')
      runs.back().push_back({line, duration});
  }
  if (runs.back().empty())
    runs.pop_back();
  return runs;
}

// Key frames every 0.4 s and target-duration=2: the first segment of a
// session, after the start and again after the camera was killed and came
// back, ends at the first key frame at least half the target after its
// start (1.2 s: the one at 0.8 s is too early), so that the camera is
// listed a second sooner; the next segment holds the whole target.
TEST_F(RelayTest, FirstSegmentOfASessionEndsAtTheFirstKeyFramePastHalfTheTarget) {
  const std::vector<std::string> args = {"--gop", "0.4", "--width", "320", "--height", "240"};
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", args);
  ASSERT_FALSE(url.empty()) << cam.err();
  configure("target-duration=2\nmax-files=0\n", "[cam]\nurl=" + url + "\n");
  start({"-t"}); // over TCP: no key frame lost on a busy machine
  const std::string playlist = camdir("cam") + "/playlist.m3u8";
  ASSERT_TRUE(wait_segments("cam", 2, 20)) << log();
  cam.signal(SIGKILL);
  ASSERT_TRUE(cam.wait_exit(5));
  ASSERT_TRUE(wait_state("cam", "DICONNECTED", 5)) << state_word(camdir("cam"));
  child_t back;
  ASSERT_TRUE(restart_testcam(back, dir, "back", url_port(url), args));
  std::vector<std::vector<listed_segment_t>> runs;
  ASSERT_TRUE(wait_for(
      [&] {
        runs = playlist_runs(read_file(playlist));
        return runs.size() >= 2 && runs[1].size() >= 2;
      },
      30))
      << read_file(playlist) << log();
  std::string text = read_file(playlist);
  EXPECT_NE(text.find("#EXT-X-TARGETDURATION:2\n"), std::string::npos) << text;
  // ffprobe counts every stream twice: under its program and on its own.
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE("session " + std::to_string(i + 1) + "\n" + text);
    ASSERT_GE(runs[i].size(), 2u);
    EXPECT_NEAR(runs[i][0].duration, 1.2, 0.02) << runs[i][0].uri;
    EXPECT_EQ(probe_packets(camdir("cam") + "/" + runs[i][0].uri)["h264"], 2 * 30) << runs[i][0].uri;
    EXPECT_NEAR(runs[i][1].duration, 2.0, 0.02) << runs[i][1].uri;
    EXPECT_EQ(probe_packets(camdir("cam") + "/" + runs[i][1].uri)["h264"], 2 * 50) << runs[i][1].uri;
  }
}

// The value of a series in a metrics text ("" when absent).
std::string metric(const std::string &text, const std::string &series) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(series + " ", 0) == 0)
      return line.substr(series.size() + 1);
  return "";
}

// CONNECTED means media is being written: a camera that keeps its session
// but sends nothing stays CONNECTING (and down in the metrics); a camera
// that sends is CONNECTED once its first segment is listed.
TEST_F(RelayTest, ConnectedOnceTheFirstSegmentIsListed) {
  child_t mute_cam;
  child_t live_cam;
  std::string mute_url = start_testcam(mute_cam, dir, "mute", {"--stall-after", "0.001"});
  std::string live_url = start_testcam(live_cam, dir, "live", {});
  ASSERT_FALSE(mute_url.empty() || live_url.empty()) << mute_cam.err() << live_cam.err();
  std::string metrics = dir + "/vidstow.prom";
  configure("target-duration=1\nmetrics-file=" + metrics + "\n",
            "[mute]\nurl=" + mute_url + "\n[live]\nurl=" + live_url + "\n");
  state_watch_t watch({camdir("mute"), camdir("live")});
  start();
  // The moment the live camera reads CONNECTED, its playlist lists a segment.
  bool connected = false;
  size_t listed = 0;
  gint64 end = g_get_monotonic_time() + static_cast<gint64>(20 * time_scale() * G_USEC_PER_SEC);
  while (!connected && g_get_monotonic_time() < end) {
    connected = state_word(camdir("live")) == "CONNECTED";
    if (connected)
      listed = playlist_segments(camdir("live") + "/playlist.m3u8").size();
    else
      g_usleep(2000);
  }
  ASSERT_TRUE(connected) << log();
  EXPECT_GE(listed, 1u);
  // The mute camera's relay runs and gets nothing: CONNECTING it stays.
  ASSERT_TRUE(wait_for([&] { return log().find("session start: " + mute_url) != std::string::npos; }, 10))
      << log();
  gint64 relaying = g_get_monotonic_time();
  ASSERT_TRUE(wait_for(
      [&] {
        std::string text = read_file(metrics);
        return metric(text, "vidstow_camera_up{camera=\"live\"}") == "1" &&
               g_get_monotonic_time() - relaying > gint64{4} * G_USEC_PER_SEC;
      },
      10))
      << read_file(metrics);
  std::string text = read_file(metrics);
  EXPECT_EQ(metric(text, "vidstow_camera_up{camera=\"mute\"}"), "0") << text;
  EXPECT_EQ(metric(text, "vidstow_camera_state{camera=\"mute\",state=\"CONNECTING\"}"), "1") << text;
  EXPECT_EQ(state_word(camdir("mute")), "CONNECTING");
  EXPECT_TRUE(playlist_segments(camdir("mute") + "/playlist.m3u8").empty());
  watch.finish();
  EXPECT_EQ(watch.count(0, "CONNECTED"), 0) << join_words(watch.history(0));
  EXPECT_EQ(join_words(watch.history(1)), "CONNECTING CONNECTED");
}

// A camera that ends its stream (RTCP BYE, end of stream) is a relay failure:
// said once, with the camera's name, and the camera is started again.
TEST_F(RelayTest, CameraThatEndsItsStreamIsSaidOnce) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--end-after", "3"});
  ASSERT_FALSE(url.empty()) << cam.err();
  configure("target-duration=1\n", "[ending]\nurl=" + url + "\n");
  start();
  const std::string line = "[eos] end of stream from " + url + " (camera ending)";
  ASSERT_TRUE(wait_for([&] { return log().find(line) != std::string::npos; }, 15)) << log() << cam.err();
  EXPECT_TRUE(wait_state("ending", "DICONNECTED", 2));
  ASSERT_TRUE(wait_for([&] { return count_substr(log(), "camera_reconnect (camera ending)") >= 1; }, 8));
  EXPECT_EQ(count_substr(log(), line), 1) << log();
}

} // namespace
