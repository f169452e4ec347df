// Running the service for months: reloading the configuration on SIGHUP,
// stopping on SIGTERM, and the metrics file.
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "e2e.h"

namespace {

using OperationsTest = E2E;

// Watches one camera's playlist from now on: the longest time between two
// new segments, and whether a discontinuity mark was added.
struct steady_watch_t {
  std::string path;
  std::string last;
  gint64 last_change = 0;
  gint64 longest_pause = 0;
  int marks = -1;
  bool marked = false;

  explicit steady_watch_t(std::string playlist) : path(std::move(playlist)) {
    last = read_file(path);
    last_change = g_get_monotonic_time();
    marks = count_substr(last, "#EXT-X-DISCONTINUITY\n");
  }
  // Reads the playlist again; true once it changed at least `changes` times.
  void look() {
    std::string now = read_file(path);
    if (now == last)
      return;
    gint64 t = g_get_monotonic_time();
    longest_pause = std::max(longest_pause, t - last_change);
    last_change = t;
    // A mark that appears in a window that only slid is a new one.
    std::vector<std::string> before = playlist_segments_of(last);
    std::vector<std::string> after = playlist_segments_of(now);
    if (!after.empty() && std::find(before.begin(), before.end(), after.back()) == before.end()) {
      size_t uri = now.rfind(after.back());
      size_t entry = now.rfind("#EXTINF", uri);
      size_t previous = now.rfind(".ts\n", entry);
      std::string tags = now.substr(previous == std::string::npos ? 0 : previous, entry - previous);
      marked = marked || tags.find("#EXT-X-DISCONTINUITY\n") != std::string::npos;
    }
    last = now;
  }
  static std::vector<std::string> playlist_segments_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
      if (!line.empty() && line[0] != '#')
        out.push_back(line);
    return out;
  }
};

// Polls for seconds, letting the watch look every 50 ms.
void keep_looking(steady_watch_t &watch, double seconds) {
  gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * time_scale() * G_USEC_PER_SEC);
  while (g_get_monotonic_time() < end) {
    watch.look();
    g_usleep(50000);
  }
}

TEST_F(OperationsTest, ReloadAddsRemovesChangesAndLeavesAlone) {
  child_t cam;
  child_t other;
  std::string url = start_testcam(cam, dir, "cam", {});
  std::string other_url = start_testcam(other, dir, "other", {"--path", "/other"});
  ASSERT_FALSE(url.empty() || other_url.empty()) << cam.err() << other.err();
  configure("target-duration=1\nplaylist-length=4\n",
            "[keep]\nurl=" + url + "\n[gone]\nurl=" + url + "\n[change]\nurl=" + url + "\n");
  start();
  for (const char *name : {"keep", "gone", "change"})
    ASSERT_TRUE(wait_segments(name, 2, 20)) << name << "\n" << log();
  steady_watch_t keep(camdir("keep") + "/playlist.m3u8");
  keep_looking(keep, 2);

  configure("target-duration=1\nplaylist-length=4\n",
            "[change]\nurl=" + other_url + "\n[keep]\nurl=" + url + "\n[added]\nurl=" + url + "\n");
  service.signal(SIGHUP);
  ASSERT_TRUE(wait_for(
      [&] { return log().find("reload: 1 camera(s) added, 1 removed, 1 changed") != std::string::npos; }, 10))
      << log();
  // The added camera relays, the changed one relays its new location, the
  // removed one has stopped; the unchanged one never paused.
  ASSERT_TRUE(wait_for(
      [&] {
        keep.look();
        return playlist_segments(camdir("added") + "/playlist.m3u8").size() >= 2 &&
               log().find("session start: " + other_url) != std::string::npos;
      },
      20))
      << log();
  EXPECT_NE(log().find("session start: " + other_url + " (camera change)"), std::string::npos) << log();
  EXPECT_EQ(state_word(camdir("gone")), "DICONNECTED");
  std::string gone = read_file(camdir("gone") + "/playlist.m3u8");
  keep_looking(keep, 4);
  EXPECT_EQ(read_file(camdir("gone") + "/playlist.m3u8"), gone);
  EXPECT_FALSE(keep.marked) << keep.last;
  EXPECT_LT(keep.longest_pause, 2500000) << "the unchanged camera paused";
  EXPECT_EQ(count_substr(service.out(), "session start: " + url + " (camera keep)"), 1) << log();
  EXPECT_EQ(state_word(camdir("keep")), "CONNECTED");
  EXPECT_EQ(state_word(camdir("change")), "CONNECTED");

  // A file that start-up would refuse: refused, everything goes on.
  write_file(conf, "[generic]\nbasedir=" + base + "\ntarget-duration=zero\n[keep]\nurl=" + url + "\n");
  service.signal(SIGHUP);
  ASSERT_TRUE(wait_for([&] { return log().find("reload refused") != std::string::npos; }, 10)) << log();
  EXPECT_NE(service.err().find("target-duration=zero"), std::string::npos) << service.err();
  keep_looking(keep, 3);
  EXPECT_FALSE(keep.marked);
  EXPECT_LT(keep.longest_pause, 2500000);
  for (const char *name : {"keep", "change", "added"})
    EXPECT_EQ(state_word(camdir(name)), "CONNECTED") << name;
  ASSERT_TRUE(service.running());
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(10));
  EXPECT_EQ(service.exit_code(), 0);
}

// Times (s) of one kind of stream's packets in a file ("v" or "a"), in the
// order they are stored: presentation and decoding time of each.
std::vector<std::pair<double, double>> packet_times(const std::string &path, const char *kind) {
  std::string output;
  run_command({"/usr/bin/ffprobe", "-v", "error", "-select_streams", kind, "-show_entries",
               "packet=pts_time,dts_time", "-of", "csv=p=0", path},
              &output);
  std::vector<std::pair<double, double>> times;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    double pts = 0;
    double dts = 0;
    if (sscanf(line.c_str(), "%lf,%lf", &pts, &dts) == 2)
      times.emplace_back(pts, dts);
  }
  return times;
}

// The longest step between two presentation times that follow each other.
double longest_step(std::vector<std::pair<double, double>> times) {
  std::sort(times.begin(), times.end());
  double longest = 0;
  for (size_t i = 1; i < times.size(); i++)
    longest = std::max(longest, times[i].first - times[i - 1].first);
  return longest;
}

// Cameras served by one shared media see other clients come and go: other
// cameras of the configuration added and removed by reloads, players and
// probes over UDP and TCP. The stream the camera sends does not change for
// a session that goes on, so neither does its playlist: no discontinuity,
// no pause, and media without a hole across it all.
struct SharedMediaTest : E2E, ::testing::WithParamInterface<bool> {};

TEST_P(SharedMediaTest, OtherClientsComingAndGoingLeaveTheStreamUnbroken) {
  const bool tcp = GetParam();
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--audio", "aac-generic"});
  ASSERT_FALSE(url.empty()) << cam.err();
  const std::string generic = "target-duration=1\nplaylist-length=60\nmax-files=0\n";
  const std::string two = "[a]\nurl=" + url + "\n[b]\nurl=" + url + "\n";
  configure(generic, two);
  start(tcp ? std::vector<std::string>{"-t"} : std::vector<std::string>{});
  for (const char *name : {"a", "b"})
    ASSERT_TRUE(wait_segments(name, 2, 20)) << name << "\n" << log();
  const std::vector<std::string> names{"a", "b"};
  std::vector<steady_watch_t> watches;
  std::vector<std::string> first; // the newest segment of each when the watch began
  for (const std::string &name : names) {
    watches.emplace_back(camdir(name) + "/playlist.m3u8");
    std::vector<std::string> listed = playlist_segments(camdir(name) + "/playlist.m3u8");
    ASSERT_FALSE(listed.empty()) << name;
    first.push_back(listed.back());
  }
  auto look = [&] {
    for (steady_watch_t &watch : watches)
      watch.look();
  };
  auto keep_watching = [&](double seconds) {
    wait_for(
        [&] {
          look();
          return false;
        },
        seconds);
  };
  keep_watching(2);

  // Three more cameras on the same media join at once, relay, and leave.
  configure(generic, two + "[j1]\nurl=" + url + "\n[j2]\nurl=" + url + "\n[j3]\nurl=" + url + "\n");
  service.signal(SIGHUP);
  ASSERT_TRUE(wait_for(
      [&] {
        look();
        for (const char *name : {"j1", "j2", "j3"})
          if (playlist_segments(camdir(name) + "/playlist.m3u8").empty())
            return false;
        return true;
      },
      20))
      << log();
  // A player over TCP and a probe over UDP join them, and leave.
  child_t player;
  child_t probe;
  spawn(player,
        {"/usr/bin/ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-t", "2", "-c", "copy", "-f",
         "null", "-"},
        dir, "player");
  spawn(probe, {"/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", "udp", "-show_streams", url}, dir,
        "probe");
  EXPECT_TRUE(wait_for(
      [&] {
        look();
        return !player.running() && !probe.running();
      },
      20));
  EXPECT_EQ(player.exit_code(), 0) << player.err();
  EXPECT_EQ(probe.exit_code(), 0) << probe.err();
  configure(generic, two);
  service.signal(SIGHUP);
  ASSERT_TRUE(wait_for(
      [&] {
        look();
        return count_substr(log(), "reload: 0 camera(s) added, 3 removed") == 1;
      },
      10))
      << log();
  keep_watching(3);

  for (size_t i = 0; i < watches.size(); i++) {
    EXPECT_FALSE(watches[i].marked) << watches[i].last;
    EXPECT_LT(watches[i].longest_pause, 2500000) << watches[i].path << " paused";
  }
  // Every segment since the watch began is listed (the playlist is long
  // enough): none is marked, and one after another they hold video and
  // audio without a hole, with decoding times that only grow.
  for (size_t i = 0; i < watches.size(); i++) {
    const std::string &name = names[i];
    std::string text = read_file(camdir(name) + "/playlist.m3u8");
    size_t since = text.find(first[i]);
    ASSERT_NE(since, std::string::npos) << text;
    EXPECT_EQ(text.find("#EXT-X-DISCONTINUITY\n", since), std::string::npos) << text;
    std::vector<std::string> after = playlist_segments(camdir(name) + "/playlist.m3u8");
    auto from = std::find(after.begin(), after.end(), first[i]);
    ASSERT_GE(after.end() - from, 6) << text;
    std::string joined;
    for (auto it = from; it != after.end(); it++)
      joined += read_file(camdir(name) + "/" + *it);
    write_file(dir + "/joined.ts", joined);
    auto video = packet_times(dir + "/joined.ts", "v");
    auto audio = packet_times(dir + "/joined.ts", "a");
    ASSERT_GT(video.size(), 100U) << name;
    ASSERT_GT(audio.size(), 100U) << name;
    for (size_t k = 1; k < video.size(); k++)
      ASSERT_GT(video[k].second, video[k - 1].second) << name << ": video packet " << k;
    EXPECT_LT(longest_step(video), 0.5) << name;
    EXPECT_LT(longest_step(audio), 0.5) << name;
  }
  EXPECT_EQ(state_word(camdir("a")), "CONNECTED");
  EXPECT_EQ(state_word(camdir("b")), "CONNECTED");
}

INSTANTIATE_TEST_SUITE_P(Transport, SharedMediaTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "tcp" : "udp"; });

// A change of a general setting restarts every camera; each playlist
// continues with a discontinuity.
TEST_F(OperationsTest, ReloadWithANewTargetDurationRestartsEveryCamera) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--gop", "1"});
  ASSERT_FALSE(url.empty()) << cam.err();
  configure("target-duration=1\nplaylist-length=6\n", "[a]\nurl=" + url + "\n[b]\nurl=" + url + "\n");
  start();
  ASSERT_TRUE(wait_segments("a", 2, 20));
  ASSERT_TRUE(wait_segments("b", 2, 20));
  configure("target-duration=2\nplaylist-length=6\n", "[a]\nurl=" + url + "\n[b]\nurl=" + url + "\n");
  service.signal(SIGHUP);
  ASSERT_TRUE(wait_for([&] { return log().find("every camera restarts") != std::string::npos; }, 10))
      << log();
  for (const char *name : {"a", "b"}) {
    // The new session's segments follow a discontinuity and last 2 s.
    EXPECT_TRUE(wait_for(
        [&] {
          std::string text = read_file(camdir(name) + "/playlist.m3u8");
          size_t mark = text.rfind("#EXT-X-DISCONTINUITY\n");
          return mark != std::string::npos && count_substr(text.substr(mark), "#EXTINF:2.") >= 1;
        },
        20))
        << name << ": " << read_file(camdir(name) + "/playlist.m3u8");
  }
  EXPECT_NE(read_file(camdir("a") + "/playlist.m3u8").find("#EXT-X-TARGETDURATION:2\n"), std::string::npos);
}

TEST_F(OperationsTest, SigtermStopsAsSigintDoes) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--audio", "aac-generic"});
  ASSERT_FALSE(url.empty()) << cam.err();
  configure("target-duration=1\n", "[cam]\nurl=" + url + "\n[down]\nurl=rtsp://127.0.0.1:9/x\n");
  start();
  ASSERT_TRUE(wait_segments("cam", 2, 20));
  ASSERT_TRUE(wait_state("down", "CONNECTING", 5));
  service.signal(SIGTERM);
  ASSERT_TRUE(service.wait_exit(10));
  EXPECT_EQ(service.exit_code(), 0) << log();
  EXPECT_NE(log().find("catched SIGINT"), std::string::npos);
  EXPECT_NE(log().find("stop " + url), std::string::npos);
  // No state file claims a connection, and every listed segment is whole.
  EXPECT_EQ(state_word(camdir("cam")), "DICONNECTED");
  EXPECT_EQ(state_word(camdir("down")), "DICONNECTED");
  // The last one, the segment in progress at the stop, may hold only a
  // frame or two: too short for audio.
  std::vector<std::string> listed = playlist_segments(camdir("cam") + "/playlist.m3u8");
  for (size_t i = 0; i < listed.size(); i++) {
    std::map<std::string, long> packets = probe_packets(camdir("cam") + "/" + listed[i]);
    EXPECT_GT(packets["h264"], 0) << listed[i];
    if (i + 1 < listed.size()) {
      EXPECT_GT(packets["aac"], 0) << listed[i];
    }
  }
}

// The value of a series in a metrics text ("" when absent).
std::string series(const std::string &text, const std::string &name) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(name + " ", 0) == 0)
      return line.substr(name.size() + 1);
  return "";
}

TEST_F(OperationsTest, MetricsFileTellsWhatHappens) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {});
  ASSERT_FALSE(url.empty()) << cam.err();
  const std::string odd = "yard \"east\" \\2";
  const std::string odd_label = "yard \\\"east\\\" \\\\2";
  std::string metrics = dir + "/vidstow.prom";
  configure("target-duration=1\nmetrics-file=" + metrics + "\n",
            "[live]\nurl=" + url + "\n[dead]\nurl=rtsp://127.0.0.1:9/x\n[" + odd + "]\nurl=" + url + "\n");
  start();
  ASSERT_TRUE(wait_segments("live", 2, 20));
  auto value = [](const std::string &text, const std::string &name) {
    return strtol(series(text, name).c_str(), nullptr, 10);
  };
  ASSERT_TRUE(wait_for(
      [&] { return value(read_file(metrics), "vidstow_camera_segments_total{camera=\"live\"}") >= 2; }, 10))
      << read_file(metrics);
  std::string first = read_file(metrics);
  EXPECT_EQ(series(first, "vidstow_cameras"), "3");
  EXPECT_EQ(series(first, "vidstow_camera_up{camera=\"live\"}"), "1");
  EXPECT_EQ(series(first, "vidstow_camera_state{camera=\"live\",state=\"CONNECTED\"}"), "1");
  EXPECT_EQ(series(first, "vidstow_camera_up{camera=\"dead\"}"), "0");
  EXPECT_EQ(series(first, "vidstow_camera_state{camera=\"dead\",state=\"CONNECTING\"}"), "1");
  EXPECT_NE(series(first, "vidstow_camera_up{camera=\"" + odd_label + "\"}"), "") << first;
  EXPECT_EQ(first.find("127.0.0.1"), std::string::npos) << "no URL in the metrics";
  // Some seconds later: the live camera's segments and the dead camera's
  // failures have grown.
  long segments = value(first, "vidstow_camera_segments_total{camera=\"live\"}");
  long failures = value(first, "vidstow_camera_probe_failures_total{camera=\"dead\"}");
  ASSERT_TRUE(wait_for(
      [&] {
        std::string now = read_file(metrics);
        return value(now, "vidstow_camera_segments_total{camera=\"live\"}") > segments + 2 &&
               value(now, "vidstow_camera_probe_failures_total{camera=\"dead\"}") > failures + 2;
      },
      15))
      << read_file(metrics);
  std::string later = read_file(metrics);
  EXPECT_GT(strtod(series(later, "vidstow_camera_bytes_total{camera=\"live\"}").c_str(), nullptr), 10000.0);
  double last = strtod(
      series(later, "vidstow_camera_last_segment_timestamp_seconds{camera=\"live\"}").c_str(), nullptr);
  EXPECT_NEAR(last, static_cast<double>(g_get_real_time()) / G_USEC_PER_SEC, 10.0);
  EXPECT_EQ(series(later, "vidstow_camera_last_segment_timestamp_seconds{camera=\"dead\"}"), "");
  if (file_exists("/usr/bin/promtool")) {
    std::string check = dir + "/check.prom";
    write_file(check, later);
    std::string output;
    EXPECT_EQ(run_command({"/bin/sh", "-c", "/usr/bin/promtool check metrics < '" + check + "'"}, &output), 0)
        << output << later;
  }
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(10));
  EXPECT_EQ(series(read_file(metrics), "vidstow_camera_up{camera=\"live\"}"), "0");
}

// A metrics file whose key a reload renames or removes goes with it: left
// behind, it would tell a camera up for ever.
TEST_F(OperationsTest, MetricsFileGoesWithItsKey) {
  const std::string first = dir + "/first.prom";
  const std::string second = dir + "/second.prom";
  const std::string camera = "[down]\nurl=rtsp://127.0.0.1:9/x\n";
  configure("metrics-file=" + first + "\n", camera);
  start();
  ASSERT_TRUE(wait_for([&] { return series(read_file(first), "vidstow_cameras") == "1"; }, 10)) << log();

  configure("metrics-file=" + second + "\n", camera);
  service.signal(SIGHUP);
  ASSERT_TRUE(wait_for([&] { return series(read_file(second), "vidstow_cameras") == "1"; }, 10)) << log();
  EXPECT_FALSE(file_exists(first));

  configure("", camera);
  service.signal(SIGHUP);
  ASSERT_TRUE(wait_for([&] { return count_substr(log(), "reload: 0 camera(s) added") >= 2; }, 10)) << log();
  EXPECT_FALSE(file_exists(first));
  EXPECT_FALSE(file_exists(second));
  ASSERT_TRUE(service.running());
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(10));
  EXPECT_EQ(service.exit_code(), 0);
}

} // namespace
