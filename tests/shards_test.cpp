// Several instances on one configuration and one basedir, each a shard:
// every camera is relayed by exactly one of them, a killed instance's
// cameras move to the others, and come home when it is back, never with two
// writers in one directory.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>

#include "e2e.h"
#include "shard/shard.h"

namespace {

constexpr int SHARDS = 3;
constexpr int PER_SHARD = 4;

long media_sequence(const std::string &playlist) {
  size_t at = playlist.find("#EXT-X-MEDIA-SEQUENCE:");
  return at == std::string::npos ? -1 : strtol(playlist.c_str() + at + 22, nullptr, 10);
}

// A listed segment: its media sequence number, file number, and whether a
// discontinuity mark comes before it.
struct listed_t {
  long sequence = -1;
  long number = -1;
  bool discontinuity = false;
};

std::vector<listed_t> listed(const std::string &playlist) {
  std::vector<listed_t> out;
  long sequence = media_sequence(playlist);
  bool mark = false;
  std::istringstream lines(playlist);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "#EXT-X-DISCONTINUITY") {
      mark = true;
    } else if (line.rfind("segment", 0) == 0) {
      out.push_back({sequence++, strtol(line.c_str() + 7, nullptr, 10), mark});
      mark = false;
    }
  }
  return out;
}

// What one process holds and writes under base, read from /proc: the camera
// directories whose lock (the file at that path now) it holds, and those in
// which it has a file open besides the lock and the claim. The lock is
// looked at before the files are confirmed still open: a process that
// closes its files before letting go of the lock, as a writer must, is
// never seen writing without it.
struct hands_t {
  std::set<std::string> locked;
  std::set<std::string> writing;
};

hands_t hands(pid_t pid, const std::string &base) {
  hands_t out;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  std::vector<std::pair<std::string, std::string>> locks; // fd, camera
  std::vector<std::array<std::string, 3>> files;          // fd, camera, target
  g_autoptr(GDir) listing = g_dir_open(fds.c_str(), 0, nullptr);
  if (listing == nullptr)
    return out;
  while (const char *fd = g_dir_read_name(listing)) {
    g_autofree gchar *target = g_file_read_link((fds + fd).c_str(), nullptr);
    std::string path = target != nullptr ? target : "";
    if (path.rfind(base + "/", 0) != 0)
      continue;
    std::string rest = path.substr(base.size() + 1);
    size_t slash = rest.find('/');
    if (slash == std::string::npos)
      continue; // a camera directory itself
    std::string camera = rest.substr(0, slash);
    std::string file = rest.substr(slash + 1);
    if (file == ".lock")
      locks.push_back({fd, camera});
    else if (file != ".claim" && file != "rec" && file.find('/') == std::string::npos)
      files.push_back({fd, camera, path});
  }
  for (const auto &[fd, camera] : locks) {
    struct stat st {};
    if (stat(std::string(base).append("/").append(camera).append("/.lock").c_str(), &st) != 0)
      continue;
    // "lock:\t1: FLOCK  ADVISORY  WRITE 1234 00:2a:5678 0 EOF"
    std::istringstream info(read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + fd));
    std::string line;
    while (std::getline(info, line)) {
      unsigned major_id = 0;
      unsigned minor_id = 0;
      unsigned long long inode = 0;
      size_t at = line.find(" WRITE ");
      if (line.rfind("lock:", 0) != 0 || line.find("FLOCK") == std::string::npos || at == std::string::npos)
        continue;
      if (sscanf(line.c_str() + at + 7, "%*d %x:%x:%llu", &major_id, &minor_id, &inode) == 3 &&
          inode == st.st_ino && major_id == major(st.st_dev) && minor_id == minor(st.st_dev))
        out.locked.insert(camera);
    }
  }
  for (const auto &[fd, camera, path] : files) {
    g_autofree gchar *target = g_file_read_link((fds + fd).c_str(), nullptr);
    if (target != nullptr && path == target)
      out.writing.insert(camera);
  }
  return out;
}

struct ShardsTest : E2E {
  std::vector<std::string> names;
  std::array<std::vector<std::string>, SHARDS> own;
  std::array<std::unique_ptr<child_t>, SHARDS> instances;
  // The process of each instance started last, for the watcher's thread.
  std::array<std::atomic<pid_t>, SHARDS> pids{};
  std::array<int, SHARDS> runs{};
  int count = SHARDS; // N of every instance started

  void TearDown() override {
    for (int i = 0; i < SHARDS; i++) {
      if (instances[i] && instances[i]->running()) {
        instances[i]->signal(SIGKILL);
        instances[i]->wait_exit(5);
      }
      if (HasFailure() && instances[i])
        fprintf(stderr, "--- shard %d ---\n%s\n", i, instances[i]->err().c_str());
    }
    E2E::TearDown();
  }

  // Twelve names, four of each shard's.
  void pick_names() {
    for (int n = 0; names.size() < size_t{SHARDS} * PER_SHARD; n++) {
      std::string name = "cam" + std::to_string(n);
      auto shard = static_cast<size_t>(shard_preferred(name, SHARDS));
      if (own[shard].size() < PER_SHARD) {
        own[shard].push_back(name);
        names.push_back(name);
      }
    }
  }

  // Each instance runs the one configuration, but for its metrics file
  // (a path of its own machine).
  std::string metrics(int i) const { return dir + "/metrics" + std::to_string(i) + ".prom"; }
  // as: the shard it is started as, when not its own index.
  void start_shard(int i, int as = -1) {
    std::string own_conf = conf + std::to_string(i);
    std::string text = read_file(conf);
    text.insert(text.find('\n') + 1, "metrics-file=" + metrics(i) + "\n");
    write_file(own_conf, text);
    instances[i] = std::make_unique<child_t>();
    spawn(*instances[i],
          {VIDSTOW, "-d", "-f", own_conf, "--shard",
           std::to_string(as < 0 ? i : as) + "/" + std::to_string(count)},
          dir, "shard" + std::to_string(i) + "-" + std::to_string(runs[i]++));
    pids[i] = instances[i]->pid;
  }

  pid_t pid(int i) const { return instances[i]->pid; }

  std::string lock_text(const std::string &name) const {
    std::string text = read_file(camdir(name) + "/.lock");
    return text.substr(0, text.find('\n'));
  }

  // Whether instance holder alone holds the camera's lock, the lock file
  // names it, and its playlist lists a segment.
  bool held_by(const std::string &name, pid_t holder) const {
    if (hands(holder, base).locked.count(name) == 0)
      return false;
    for (const auto &other : pids)
      if (other > 0 && other != holder && hands(other, base).locked.count(name) != 0)
        return false;
    return lock_text(name) == std::to_string(holder) &&
           !playlist_segments(camdir(name) + "/playlist.m3u8").empty();
  }

  // The file number of the last segment the camera's playlist lists, -1
  // without one.
  long last_listed(const std::string &name) const {
    std::vector<listed_t> entries = listed(read_file(camdir(name) + "/playlist.m3u8"));
    return entries.empty() ? -1 : entries.back().number;
  }

  int shard_of(const std::string &name) const { return shard_preferred(name, count); }

  // The first name "camN" of shard i.
  std::string name_of(int i) const {
    for (int n = 0;; n++)
      if (shard_preferred("cam" + std::to_string(n), count) == i)
        return "cam" + std::to_string(n);
  }
};

// Watches every camera from a thread of its own until finished: no instance
// writing into a camera directory whose lock it does not hold (so never two
// writers), each playlist's sequence never going back, and no segment
// listed twice.
struct watch_t {
  const ShardsTest *test;
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::vector<std::string> faults;
  std::vector<long> sequence;
  long sweeps = 0;
  std::thread thread;

  explicit watch_t(const ShardsTest *t) : test(t), sequence(t->names.size(), -1) {
    thread = std::thread([this] { run(); });
  }
  ~watch_t() { finish(); }
  watch_t(const watch_t &) = delete;
  watch_t &operator=(const watch_t &) = delete;
  // Stops watching and reports what was seen (once), also when the test
  // has stopped short.
  void finish() {
    if (!thread.joinable())
      return;
    stop = true;
    thread.join();
    for (const std::string &f : faults)
      ADD_FAILURE() << f;
    EXPECT_GT(sweeps, 10) << "the watcher looked too seldom to see anything";
  }
  void fault(const std::string &text) {
    std::lock_guard<std::mutex> guard(lock);
    if (faults.size() < 20 && std::find(faults.begin(), faults.end(), text) == faults.end())
      faults.push_back(text);
  }
  void run() {
    while (!stop) {
      for (const auto &p : test->pids) {
        pid_t pid = p;
        if (pid <= 0)
          continue;
        hands_t seen = hands(pid, test->base);
        for (const std::string &name : seen.writing)
          if (seen.locked.count(name) == 0)
            fault(name + ": process " + std::to_string(pid) + " writes into it without holding its lock");
      }
      for (size_t i = 0; i < test->names.size(); i++) {
        const std::string &name = test->names[i];
        std::string playlist = read_file(test->camdir(name) + "/playlist.m3u8");
        long seq = media_sequence(playlist);
        if (seq >= 0 && seq < sequence[i])
          fault(name + ": media sequence went back from " + std::to_string(sequence[i]) + " to " +
                std::to_string(seq));
        sequence[i] = std::max(sequence[i], seq);
        std::vector<listed_t> entries = listed(playlist);
        for (size_t k = 1; k < entries.size(); k++)
          if (entries[k].number <= entries[k - 1].number)
            fault(
                std::string(name).append(": segment files out of order or listed twice:\n").append(playlist));
      }
      sweeps++;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
};

TEST_F(ShardsTest, ThreeShardsShareTwelveCamerasTakeOverAKilledOnesAndGiveThemBack) {
  pick_names();
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--width", "160", "--height", "120", "--fps", "10"});
  ASSERT_FALSE(url.empty()) << cam.err();
  std::string groups;
  for (const std::string &name : names)
    groups.append("[").append(name).append("]\nurl=").append(url).append("\n");
  // A window of 10 s: the segments around each change of hands stay listed
  // while the test looks, even on a busy machine.
  configure("target-duration=1\nplaylist-length=10\ntakeover-after=3\ngive-back-after=2\n", groups);
  for (int i = 0; i < SHARDS; i++)
    start_shard(i);
  watch_t watch(this);

  // Each instance relays its own four, and only those.
  for (const std::string &name : names)
    ASSERT_TRUE(wait_for([&] { return held_by(name, pid(shard_of(name))); }, 25))
        << name << " of shard " << shard_of(name) << ": lock " << lock_text(name);
  for (int i = 0; i < SHARDS; i++) {
    EXPECT_EQ(instances[i]->err().find("taken over from"), std::string::npos) << instances[i]->err();
    EXPECT_NE(instances[i]->err().find("shard " + std::to_string(i) + "/3: 4 of the 12 cameras"),
              std::string::npos)
        << instances[i]->err();
  }

  // Shard 1 dies: within takeover-after + 10 s each of its cameras is
  // relayed by another, its playlist going on after the last segment the
  // dead one listed, the next one marked as a discontinuity.
  instances[1]->signal(SIGKILL);
  ASSERT_TRUE(instances[1]->wait_exit(5));
  gint64 killed = g_get_monotonic_time();
  std::map<std::string, listed_t> last; // the dead one's last segment of each
  for (const std::string &name : own[1]) {
    std::vector<listed_t> entries = listed(read_file(camdir(name) + "/playlist.m3u8"));
    ASSERT_FALSE(entries.empty()) << name;
    last[name] = entries.back();
  }
  std::map<std::string, listed_t> first; // the taker's first segment of each
  // Its number follows the last one listed, or the one after when the dead
  // instance may have shown the segment it was writing (never given again).
  auto taken = [&](const std::string &name) {
    if (first.count(name) == 0 && (held_by(name, pid(0)) || held_by(name, pid(2))))
      for (const listed_t &entry : listed(read_file(camdir(name) + "/playlist.m3u8")))
        if (first.count(name) == 0 && entry.sequence > last[name].sequence &&
            entry.sequence <= last[name].sequence + 2)
          first[name] = entry;
    return first.count(name) != 0;
  };
  ASSERT_TRUE(wait_for(
      [&] {
        return std::all_of(own[1].begin(), own[1].end(), [&](const std::string &n) { return taken(n); });
      },
      3 + 10));
  RecordProperty("takeover_ms", static_cast<int>((g_get_monotonic_time() - killed) / 1000));
  for (const std::string &name : own[1]) {
    EXPECT_TRUE(first[name].discontinuity) << name;
    EXPECT_GT(first[name].number, last[name].number) << name;
  }
  // The others' cameras stay where they were.
  for (int i : {0, 2})
    for (const std::string &name : own[static_cast<size_t>(i)])
      EXPECT_TRUE(held_by(name, pid(i))) << name;
  std::string takers = instances[0]->err() + instances[2]->err();
  for (const std::string &name : own[1])
    EXPECT_EQ(count_substr(takers, "camera " + name + ": taken over from shard 1/3"), 1) << takers;
  // The metrics of the instances that took them say so.
  for (const std::string &name : own[1]) {
    const std::string series = "vidstow_camera_foreign{camera=\"" + name + "\"} 1\n";
    EXPECT_TRUE(wait_for(
        [&] { return (read_file(metrics(0)) + read_file(metrics(2))).find(series) != std::string::npos; }, 7))
        << name;
  }
  EXPECT_NE(read_file(metrics(2)).find("vidstow_shard_info{shard=\"2\",shards=\"3\"} 1\n"),
            std::string::npos);

  // Shard 1 is back: its cameras come home (given back after at most
  // give-back-after seconds), and are relayed by it again.
  start_shard(1);
  gint64 restarted = g_get_monotonic_time();
  ASSERT_TRUE(wait_for(
      [&] {
        return std::all_of(own[1].begin(), own[1].end(),
                           [&](const std::string &n) { return held_by(n, pid(1)); });
      },
      30))
      << instances[0]->err() << instances[2]->err();
  RecordProperty("home_ms", static_cast<int>((g_get_monotonic_time() - restarted) / 1000));
  std::string given = instances[0]->err() + instances[2]->err();
  for (const std::string &name : own[1])
    EXPECT_EQ(count_substr(given, "camera " + name + ": given back to shard 1/3"), 1) << given;
  // The claim files are gone with the wait that made them.
  for (const std::string &name : own[1])
    EXPECT_TRUE(wait_for([&] { return !file_exists(camdir(name) + "/.claim"); }, 3)) << name;
  // Each relays again at home: a segment newer than those listed when it
  // came, and CONNECTED.
  for (const std::string &name : own[1]) {
    long home = last_listed(name);
    EXPECT_TRUE(
        wait_for([&] { return last_listed(name) > home && state_word(camdir(name)) == "CONNECTED"; }, 10))
        << name << ": " << state_word(camdir(name));
  }

  watch.finish();
  for (int i = 0; i < SHARDS; i++) {
    instances[i]->signal(SIGINT);
    EXPECT_TRUE(instances[i]->wait_exit(15)) << i;
    EXPECT_EQ(instances[i]->exit_code(), 0) << i;
  }
}

// Another shard's camera whose directory has never been locked is still
// left alone until takeover-after has passed (an hour here).
TEST_F(ShardsTest, AnotherShardsCameraWaitsForTakeoverAfter) {
  count = 2;
  names = {name_of(0), name_of(1)};
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--width", "160", "--height", "120", "--fps", "10"});
  ASSERT_FALSE(url.empty()) << cam.err();
  configure("target-duration=1\ntakeover-after=3600\n",
            "[" + names[0] + "]\nurl=" + url + "\n[" + names[1] + "]\nurl=" + url + "\n");
  start_shard(0);
  ASSERT_TRUE(wait_for([&] { return held_by(names[0], pid(0)); }, 15)) << instances[0]->err();
  gint64 end = g_get_monotonic_time() + gint64{6} * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < end) {
    // Taking the directory would make its lock file; a look makes nothing.
    ASSERT_FALSE(file_exists(camdir(names[1]) + "/.lock"));
    ASSERT_EQ(state_word(camdir(names[1])), "");
    wait_for([] { return false; }, 0.2);
  }
  EXPECT_EQ(instances[0]->err().find("taken over from"), std::string::npos) << instances[0]->err();
}

// A second instance started as a shard already running waits for ever for
// that shard's cameras: the instance that holds them says that another
// claims them as its own shard, and the second says, beside who holds a
// camera, that it cannot write the claim asking it back.
TEST_F(ShardsTest, TwoInstancesOfOneShardAndAClaimThatCannotBeWrittenAreSaid) {
  count = 2;
  for (int n = 0; names.size() < 2; n++)
    if (shard_preferred("cam" + std::to_string(n), count) == 0)
      names.push_back("cam" + std::to_string(n));
  refused_port_t refused;
  ASSERT_GT(refused.port, 0);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(refused.port) + "/x";
  configure("takeover-after=3600\n",
            "[" + names[0] + "]\nurl=" + url + "\n[" + names[1] + "]\nurl=" + url + "\n");
  start_shard(0);
  for (const auto &name : names)
    ASSERT_TRUE(wait_for([&] { return lock_text(name) == std::to_string(pid(0)); }, 15))
        << instances[0]->err();
  // A claim for the second camera cannot be written: a directory is in its way.
  ASSERT_EQ(g_mkdir((camdir(names[1]) + "/.claim").c_str(), 0755), 0);
  start_shard(1, 0);

  const std::string twin =
      "camera " + names[0] + ": host " + g_get_host_name() + " pid " + std::to_string(pid(1)) +
      " claims it as shard 0/2, which is this instance's shard too: two instances run as "
      "shard 0/2 (start each shard once); the camera stays here";
  EXPECT_TRUE(wait_for([&] { return instances[0]->err().find(twin) != std::string::npos; }, 20))
      << instances[0]->err();
  const std::string held = "camera " + names[1] + ": " + camdir(names[1]) + " is in use by process " +
                           std::to_string(pid(0)) + " (another vidstow)";
  const std::string unclaimed = "camera " + names[1] + ": cannot write " + camdir(names[1]) + "/.claim: ";
  EXPECT_TRUE(wait_for(
      [&] {
        return instances[1]->err().find(held) != std::string::npos &&
               instances[1]->err().find(unclaimed) != std::string::npos;
      },
      20))
      << instances[1]->err();
  // Each said once, though the claims go on.
  const std::string claim = read_file(camdir(names[0]) + "/.claim");
  ASSERT_TRUE(wait_for(
      [&] {
        std::string now = read_file(camdir(names[0]) + "/.claim");
        return !now.empty() && now != claim;
      },
      20));
  EXPECT_EQ(count_substr(instances[0]->err(), twin), 1) << instances[0]->err();
  EXPECT_EQ(count_substr(instances[1]->err(), unclaimed), 1) << instances[1]->err();
  EXPECT_EQ(count_substr(instances[0]->err(), "camera " + names[1] + ": host "), 0) << instances[0]->err();
}

// A reload keeps the shard the instance started with.
TEST_F(ShardsTest, AReloadKeepsTheShard) {
  count = 2;
  names = {name_of(0), name_of(1)};
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--width", "160", "--height", "120", "--fps", "10"});
  ASSERT_FALSE(url.empty()) << cam.err();
  const std::string groups = "[" + names[0] + "]\nurl=" + url + "\n[" + names[1] + "]\nurl=" + url + "\n";
  configure("target-duration=1\nshard=0/2\ntakeover-after=3600\n", groups);
  start();
  ASSERT_TRUE(wait_for([&] { return held_by(names[0], service.pid); }, 15)) << log();
  configure("target-duration=1\nshard=1/2\ntakeover-after=3600\n", groups);
  service.signal(SIGHUP);
  ASSERT_TRUE(wait_for(
      [&] { return log().find("reload: shard=1/2 differs from the running shard 0/2") != std::string::npos; },
      5))
      << log();
  // Its camera is not let go of, the other not taken.
  gint64 end = g_get_monotonic_time() + gint64{3} * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < end) {
    ASSERT_TRUE(held_by(names[0], service.pid));
    ASSERT_EQ(state_word(camdir(names[1])), "");
    wait_for([] { return false; }, 0.2);
  }
}

// A camera taken over goes home when its session ends, long before
// give-back-after, and is never torn down for it while it relays.
TEST_F(ShardsTest, ACameraTakenOverGoesHomeWhenItsSessionEnds) {
  count = 2;
  names = {name_of(0), name_of(1)};
  child_t cam;
  const std::vector<std::string> cam_args = {"--width", "160", "--height", "120", "--fps", "10"};
  std::string url = start_testcam(cam, dir, "cam", cam_args);
  ASSERT_FALSE(url.empty()) << cam.err();
  configure("target-duration=1\ntakeover-after=0\ngive-back-after=3600\n",
            "[" + names[0] + "]\nurl=" + url + "\n[" + names[1] + "]\nurl=" + url + "\n");
  start_shard(0);
  ASSERT_TRUE(wait_for([&] { return held_by(names[1], pid(0)); }, 15)) << instances[0]->err();
  watch_t watch(this);

  // Its own shard comes and claims it: the relay goes on.
  start_shard(1);
  const std::string wants = "camera " + names[1] + ": shard 1/2 wants it back";
  ASSERT_TRUE(wait_for([&] { return instances[0]->err().find(wants) != std::string::npos; }, 10))
      << instances[0]->err();
  ASSERT_TRUE(wait_for([&] { return file_exists(camdir(names[1]) + "/.claim"); }, 1));
  long sequence = media_sequence(read_file(camdir(names[1]) + "/playlist.m3u8"));
  ASSERT_TRUE(wait_for(
      [&] { return media_sequence(read_file(camdir(names[1]) + "/playlist.m3u8")) >= sequence + 3; }, 10));
  EXPECT_TRUE(held_by(names[1], pid(0)));
  EXPECT_EQ(instances[0]->err().find("given back to"), std::string::npos) << instances[0]->err();

  // The camera breaks off: the session ends, and the camera goes home.
  cam.signal(SIGKILL);
  ASSERT_TRUE(cam.wait_exit(5));
  ASSERT_TRUE(restart_testcam(cam, dir, "cam-again", url_port(url), cam_args));
  ASSERT_TRUE(wait_for([&] { return held_by(names[1], pid(1)); }, 25)) << instances[0]->err();
  EXPECT_EQ(count_substr(instances[0]->err(), "camera " + names[1] + ": given back to shard 1/2"), 1)
      << instances[0]->err();
  EXPECT_TRUE(wait_state(names[1], "CONNECTED", 10)) << state_word(camdir(names[1]));
  EXPECT_FALSE(file_exists(camdir(names[1]) + "/.claim"));
  // Shard 0 relays its own camera again too.
  EXPECT_TRUE(wait_for([&] { return held_by(names[0], pid(0)); }, 15));
  watch.finish();
}

// A camera taken over that is down (probed again and again) goes home
// between two attempts, and its own shard relays it once it is back.
TEST_F(ShardsTest, ACameraTakenOverThatIsDownGoesHomeBetweenAttempts) {
  count = 2;
  names = {name_of(0), name_of(1)};
  child_t cam;
  const std::vector<std::string> cam_args = {"--width", "160", "--height", "120", "--fps", "10"};
  std::string url = start_testcam(cam, dir, "cam", cam_args);
  ASSERT_FALSE(url.empty()) << cam.err();
  configure("target-duration=1\ntakeover-after=0\ngive-back-after=3600\n",
            "[" + names[0] + "]\nurl=" + url + "\n[" + names[1] + "]\nurl=" + url + "\n");
  start_shard(0);
  ASSERT_TRUE(wait_for([&] { return held_by(names[1], pid(0)); }, 15)) << instances[0]->err();
  cam.signal(SIGKILL);
  ASSERT_TRUE(cam.wait_exit(5));
  ASSERT_TRUE(wait_state(names[1], "CONNECTING", 15)) << instances[0]->err();

  start_shard(1);
  ASSERT_TRUE(wait_for([&] { return hands(pid(1), base).locked.count(names[1]) != 0; }, 15))
      << instances[0]->err();
  EXPECT_EQ(count_substr(instances[0]->err(), "camera " + names[1] + ": given back to shard 1/2"), 1)
      << instances[0]->err();
  ASSERT_TRUE(restart_testcam(cam, dir, "cam-again", url_port(url), cam_args));
  EXPECT_TRUE(
      wait_for([&] { return held_by(names[1], pid(1)) && state_word(camdir(names[1])) == "CONNECTED"; }, 20))
      << instances[1]->err();
  EXPECT_TRUE(wait_for([&] { return held_by(names[0], pid(0)); }, 20));
}

} // namespace
