// Faults the service must live through: cameras that die, peers that say
// nothing or nonsense, directories and state files it cannot write, and many
// cameras of which a third are useless. (A full disk is in
// continuity_test.cpp, with the playlist it must keep whole.)
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "e2e.h"

namespace {

using FaultTest = E2E;

// Entries of a directory (files and subdirectories), -1 when it cannot be read.
int count_entries(const std::string &path) {
  DIR *d = opendir(path.c_str());
  if (d == nullptr)
    return -1;
  int n = 0;
  while (dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      n++;
  closedir(d);
  return n;
}

// A camera killed mid-stream, then started again on its port: the service
// notices the loss once, tries again once and relays again.
struct KilledCameraTest : E2E, ::testing::WithParamInterface<bool> {};

TEST_P(KilledCameraTest, LossIsSeenOnceAndTheCameraIsReconnectedOnce) {
  bool tcp = GetParam();
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {});
  ASSERT_FALSE(url.empty()) << cam.err();
  configure("target-duration=1\n", "[cam]\nurl=" + url + "\n");
  start(tcp ? std::vector<std::string>{"-t"} : std::vector<std::string>{});
  state_watch_t watch({camdir("cam")});
  ASSERT_TRUE(wait_segments("cam", 2, 20)) << state_word(camdir("cam"));
  EXPECT_EQ(count_substr(log(), "camera_reconnect"), 0);

  cam.signal(SIGKILL);
  ASSERT_TRUE(cam.wait_exit(5));
  // The camera is back at once; the service still has to notice that its
  // session is gone (TCP: the connection closes; UDP: nothing arrives).
  child_t back;
  ASSERT_TRUE(restart_testcam(back, dir, "back", url_port(url)));
  // The watch sees every change, however fast the camera came back.
  ASSERT_TRUE(wait_for([&] { return watch.count(0, "DICONNECTED") >= 1; }, 30))
      << join_words(watch.history(0));
  ASSERT_TRUE(wait_for([&] { return watch.count(0, "CONNECTED") >= 2; }, 30)) << join_words(watch.history(0));
  std::string before = read_file(camdir("cam") + "/playlist.m3u8");
  EXPECT_TRUE(wait_for([&] { return read_file(camdir("cam") + "/playlist.m3u8") != before; }, 15));
  watch.finish();

  // Up to the first relay after the loss: one DICONNECTED, one new attempt.
  // (A camera just started again may still fail its first session; what
  // follows that is a loss of its own.)
  std::string history = join_words(watch.history(0)) + " ";
  EXPECT_EQ(history.rfind("CONNECTING CONNECTED DICONNECTED CONNECTING CONNECTED ", 0), 0u) << history;
  EXPECT_TRUE(watch.torn.empty()) << watch.torn.front();
  std::string debug = service.out();
  size_t first = debug.find("session start: ");
  size_t second = debug.find("session start: ", first + 1);
  ASSERT_NE(second, std::string::npos) << debug;
  EXPECT_EQ(count_substr(debug.substr(0, first), "camera_reconnect"), 0) << debug;
  EXPECT_EQ(count_substr(debug.substr(0, second), "camera_reconnect"), 1) << debug;
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(3));
  EXPECT_EQ(service.exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transport, KilledCameraTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "tcp" : "udp"; });

// A loopback TCP server that answers every request of every connection with
// the same bytes, or says nothing when they are empty; or answers each
// request as a function of it says.
struct fake_peer_t {
  std::string reply;
  std::function<std::string(const std::string &request)> answer;
  int fd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;

  explicit fake_peer_t(std::string bytes) : reply(std::move(bytes)) { listen_and_run(); }
  explicit fake_peer_t(std::function<std::string(const std::string &)> fn) : answer(std::move(fn)) {
    listen_and_run();
  }
  void listen_and_run() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(fd, 16) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
    thread = std::thread([this] { run(); });
  }
  ~fake_peer_t() {
    stop = true;
    thread.join();
    close(fd);
  }
  std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port) + "/cam"; }

  void run() {
    std::vector<pollfd> fds = {{fd, POLLIN, 0}};
    while (!stop) {
      if (poll(fds.data(), fds.size(), 50) <= 0)
        continue;
      for (size_t i = fds.size(); i-- > 0;) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
          continue;
        if (i == 0) {
          int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (conn >= 0)
            fds.push_back({conn, POLLIN, 0});
          continue;
        }
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<long>(i));
        } else if (answer) {
          std::string out = answer(std::string(buf, static_cast<size_t>(n)));
          ssize_t sent = send(fds[i].fd, out.data(), out.size(), MSG_NOSIGNAL);
          (void)sent;
        } else if (!reply.empty()) {
          // "{CSEQ}" in the reply stands for the request's CSeq.
          std::string request(buf, static_cast<size_t>(n));
          std::string out = reply;
          size_t mark = out.find("{CSEQ}");
          size_t at = request.find("CSeq: ");
          if (mark != std::string::npos && at != std::string::npos)
            out.replace(mark, 6, request.substr(at + 6, request.find("\r\n", at) - at - 6));
          ssize_t sent = send(fds[i].fd, out.data(), out.size(), MSG_NOSIGNAL);
          (void)sent;
        }
      }
    }
    for (size_t i = 1; i < fds.size(); i++)
      close(fds[i].fd);
  }
};

// The remote port of every TCP socket of a process's network namespace, by
// the socket's inode.
std::map<std::string, int> tcp_remote_ports(pid_t pid) {
  std::map<std::string, int> ports;
  for (const char *table : {"/net/tcp", "/net/tcp6"}) {
    std::istringstream lines(read_file("/proc/" + std::to_string(pid) + table));
    std::string line;
    std::getline(lines, line); // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode))
        continue;
      size_t colon = remote.rfind(':');
      if (colon != std::string::npos && inode != "0")
        ports["socket:[" + inode + "]"] = static_cast<int>(std::stol(remote.substr(colon + 1), nullptr, 16));
    }
  }
  return ports;
}

// Threads of a process and its open descriptors, told apart: connections
// to each of the given ports, and every other descriptor.
struct usage_t {
  int threads = -1;
  int others = -1;
  std::map<int, int> to_port;
};
usage_t usage_of(pid_t pid, const std::set<int> &ports) {
  std::string proc = "/proc/" + std::to_string(pid);
  usage_t usage;
  usage.threads = count_entries(proc + "/task");
  std::vector<std::string> targets;
  DIR *d = opendir((proc + "/fd").c_str());
  if (d == nullptr)
    return usage;
  while (dirent *e = readdir(d)) {
    g_autofree gchar *target = g_file_read_link((proc + "/fd/" + e->d_name).c_str(), nullptr);
    if (target != nullptr)
      targets.emplace_back(target);
  }
  closedir(d);
  // Read after the descriptors: a connection closed meanwhile is in no
  // table any more, and counts with the others for the moment.
  std::map<std::string, int> remote = tcp_remote_ports(pid);
  usage.others = 0;
  for (const std::string &target : targets) {
    auto it = remote.find(target);
    if (it != remote.end() && ports.count(it->second) != 0)
      usage.to_port[it->second]++;
    else
      usage.others++;
  }
  return usage;
}

struct FakePeer {
  const char *name;
  std::string reply;
  const char *state; // where the camera stays
};

TEST_F(FaultTest, PeersThatSayNothingOrNonsenseKeepTheProbeGoingWithoutGrowth) {
  std::string binary;
  for (int i = 0; i < 3000; i++)
    binary += static_cast<char>((i * 7919 + 13) % 256);
  // An SDP cut short in the middle of its codec name.
  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H26";
  const FakePeer kinds[] = {
      {"silent", "", "CONNECTING"},
      {"binary", binary, "CONNECTING"},
      {"http", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", "CONNECTING"},
      {"badstatus", "RTSP/1.0 999 \xff\xfe\r\nCSeq: x\r\n\r\n", "CONNECTING"},
      {"hugebody", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 99999999999\r\n\r\nabc", "CONNECTING"},
      {"brokensdp",
       "RTSP/1.0 200 OK\r\nCSeq: {CSEQ}\r\nContent-Type: application/sdp\r\nContent-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp,
       "ERROR:NO_H264"},
      {"noheaderend", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: " + std::string(2000, 'A'), "CONNECTING"},
  };
  std::vector<std::unique_ptr<fake_peer_t>> peers;
  std::string groups;
  for (const auto &kind : kinds) {
    peers.push_back(std::make_unique<fake_peer_t>(kind.reply));
    ASSERT_NE(peers.back()->port, 0) << kind.name;
    groups += std::string("[") + kind.name + "]\nurl=" + peers.back()->url() + "\n";
  }
  configure("", groups);
  start();
  for (const auto &kind : kinds)
    ASSERT_TRUE(wait_state(kind.name, kind.state, 10)) << kind.name << ": " << state_word(camdir(kind.name));

  // Every camera's probe holds one connection at a time, to its peer: a
  // second one at any moment is a session not let go of. The fewest threads
  // and other descriptors seen between the first and second restart of the
  // silent peer's probe (every 20 s), and between the second and third: a
  // leak grows from one interval to the next. (The connections in flight
  // come and go at every attempt, the slow peers' too, their new one made a
  // moment after the old one closed: counted with the others, the fewest
  // would be a matter of luck.)
  std::set<int> ports;
  for (const auto &peer : peers)
    ports.insert(peer->port);
  const std::string restart = "rtspsrc_connect_timeout: location=" + peers[0]->url();
  usage_t after[2];
  std::map<int, int> most;
  for (int round = 0; round < 2; round++) {
    ASSERT_TRUE(wait_for([&] { return count_substr(log(), restart) >= round + 1; }, 25)) << log();
    usage_t fewest = usage_of(service.pid, ports);
    ASSERT_TRUE(wait_for(
        [&] {
          usage_t now = usage_of(service.pid, ports);
          fewest.threads = std::min(fewest.threads, now.threads);
          fewest.others = std::min(fewest.others, now.others);
          for (const auto &[port, n] : now.to_port)
            most[port] = std::max(most[port], n);
          return count_substr(log(), restart) >= round + 2;
        },
        25))
        << log();
    after[round] = fewest;
    ASSERT_TRUE(service.running()) << log();
  }
  EXPECT_GT(after[0].threads, 0);
  EXPECT_LE(after[1].threads, after[0].threads);
  EXPECT_GT(after[0].others, 0);
  EXPECT_LE(after[1].others, after[0].others);
  for (size_t i = 0; i < peers.size(); i++)
    EXPECT_LE(most[peers[i]->port], 1) << kinds[i].name;
  // The silent peer's connection was seen at all.
  EXPECT_EQ(most[peers[0]->port], 1);
  // Where each camera stays (a camera without H.264 is probed again now and
  // then, CONNECTING for as long as that probe takes).
  for (const auto &kind : kinds)
    EXPECT_TRUE(wait_state(kind.name, kind.state, 5)) << kind.name << ": " << state_word(camdir(kind.name));
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(3));
  EXPECT_EQ(service.exit_code(), 0) << log();
  fprintf(stderr, "threads %d -> %d, descriptors besides the peers' connections %d -> %d\n", after[0].threads,
          after[1].threads, after[0].others, after[1].others);
}

// The value of a header of an RTSP request, empty when it has none.
std::string header_of(const std::string &request, const std::string &name) {
  size_t at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos)
    return "";
  at += name.size() + 4;
  return request.substr(at, request.find("\r\n", at) - at);
}

// A camera that describes H.264 video and then fails every session the same
// way after DESCRIBE: it refuses every transport at SETUP, or plays and
// never sends a packet.
struct LaterFailure {
  const char *name;
  bool refuse_transport;
  std::string line; // what the service says, "{URL}" for the camera's
};
// Names the case in test listings (rather than its bytes).
void PrintTo(const LaterFailure &kind, std::ostream *os) {
  *os << kind.name;
}

struct LaterFailureTest : E2E, ::testing::WithParamInterface<LaterFailure> {};

TEST_P(LaterFailureTest, IsSaidOnceWithTheUrl) {
  const LaterFailure &kind = GetParam();
  std::atomic<int> sessions{0}; // SETUPs refused, or PLAYs answered
  fake_peer_t camera([&](const std::string &request) {
    std::string method = request.substr(0, request.find(' '));
    std::string head = "CSeq: " + header_of(request, "CSeq") + "\r\n";
    if (method == "DESCRIBE") {
      std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n";
      return "RTSP/1.0 200 OK\r\n" + head +
             "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" +
             sdp;
    }
    if (method == "SETUP" && kind.refuse_transport) {
      sessions++;
      return "RTSP/1.0 461 Unsupported Transport\r\n" + head + "\r\n";
    }
    if (method == "SETUP")
      head += "Transport: " + header_of(request, "Transport") + "\r\n";
    if (method == "PLAY")
      sessions++;
    return "RTSP/1.0 200 OK\r\n" + head +
           "Session: 7;timeout=60\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY\r\n\r\n";
  });
  ASSERT_NE(camera.port, 0);
  configure("", "[lower]\nurl=" + camera.url() + "\n");
  // Interleaved TCP: a camera that sends nothing is not tried over TCP
  // again first.
  start({"-t"});
  // Three sessions in a row have failed the same way (a stall takes 20 s).
  ASSERT_TRUE(wait_for([&] { return sessions.load() >= 3; }, 90)) << log();
  std::string line = kind.line;
  line.replace(line.find("{URL}"), 5, camera.url());
  EXPECT_EQ(count_substr(log(), line), 1) << log();
  EXPECT_EQ(count_substr(log(), "[rtsp]") + count_substr(log(), "[stall]"), 1) << log();
  // DESCRIBE answered every time, yet the camera has not recovered.
  EXPECT_EQ(count_substr(log(), "answers again"), 0) << log();
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(3));
  EXPECT_EQ(service.exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LaterFailureTest,
    ::testing::Values(
        LaterFailure{"transport", true,
                     "[rtsp] {URL}: the camera answered RTSP 461 Unsupported Transport (camera lower)\n"},
        LaterFailure{"stall", false,
                     "[stall] no media from {URL} for 20 s (camera lower): nothing arrived\n"}),
    [](const ::testing::TestParamInfo<LaterFailure> &p) { return std::string(p.param.name); });

TEST_F(FaultTest, UnwritableCameraDirectoryOrStateFileIsReportedAndOthersGoOn) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {});
  ASSERT_FALSE(url.empty()) << cam.err();
  // A directory where the state file should be: it can never be replaced.
  ASSERT_EQ(g_mkdir_with_parents((camdir("stuck") + "/state").c_str(), 0755), 0);
  configure("target-duration=1\n",
            "[good]\nurl=" + url + "\n[moved]\nurl=" + url + "\n[stuck]\nurl=" + url + "\n");
  start();
  ASSERT_TRUE(wait_segments("good", 2, 20));
  ASSERT_TRUE(wait_segments("moved", 2, 20));
  const std::string stuck_line = "camera_set_state: cannot open " + camdir("stuck") + "/state\n";
  EXPECT_NE(service.err().find(stuck_line), std::string::npos) << service.err();

  // The directory of a running camera becomes a regular file.
  remove_tree(camdir("moved"));
  write_file(camdir("moved"), "not a directory\n");
  const std::string moved_line = "camera_set_state: cannot open " + camdir("moved") + "/state\n";
  ASSERT_TRUE(wait_for([&] { return service.err().find(moved_line) != std::string::npos; }, 30)) << log();
  ASSERT_TRUE(service.running());
  // The other cameras go on writing.
  for (const char *name : {"good", "stuck"}) {
    std::string before = read_file(camdir(name) + "/playlist.m3u8");
    EXPECT_TRUE(wait_for([&] { return read_file(camdir(name) + "/playlist.m3u8") != before; }, 10)) << name;
  }
  EXPECT_EQ(state_word(camdir("good")), "CONNECTED");

  // The directory can be had again: the camera is relayed again.
  ASSERT_EQ(g_unlink(camdir("moved").c_str()), 0);
  EXPECT_TRUE(wait_segments("moved", 2, 30)) << state_word(camdir("moved"));
  EXPECT_EQ(state_word(camdir("moved")), "CONNECTED");
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(3));
  EXPECT_EQ(service.exit_code(), 0);
}

TEST_F(FaultTest, ManyCamerasWithAThirdUselessKeepTheOthersGoing) {
  // Two H.264 cameras shared by fourteen groups, one H.265 camera shared by
  // four, and three groups whose camera is down.
  child_t h264[2];
  child_t hevc;
  std::string urls[2];
  urls[0] = start_testcam(h264[0], dir, "cam0", {});
  urls[1] = start_testcam(h264[1], dir, "cam1", {"--audio", "aac-generic"});
  std::string hevc_url = start_testcam(hevc, dir, "hevc", {"--video", "h265"});
  ASSERT_FALSE(urls[0].empty() || urls[1].empty() || hevc_url.empty());
  fake_peer_t silent("");
  std::string groups;
  std::vector<std::string> good;
  std::vector<std::string> useless;
  for (int i = 0; i < 14; i++) {
    good.push_back("good" + std::to_string(i));
    groups += "[" + good.back() + "]\nurl=" + urls[i % 2] + "\n";
  }
  for (int i = 0; i < 4; i++) {
    useless.push_back("hevc" + std::to_string(i));
    groups += "[" + useless.back() + "]\nurl=" + hevc_url + "\n";
  }
  const std::string down_urls[] = {"rtsp://127.0.0.1:9/refused", silent.url(), silent.url()};
  for (int i = 0; i < 3; i++) {
    useless.push_back("down" + std::to_string(i));
    groups += "[" + useless.back() + "]\nurl=" + down_urls[i] + "\n";
  }
  configure("target-duration=1\nplaylist-length=3\n", groups);
  start();
  for (const auto &name : good)
    ASSERT_TRUE(wait_segments(name, 2, 60)) << name << ": " << state_word(camdir(name));
  // Every good camera keeps going, with the useless ones still failing.
  for (const auto &name : good) {
    std::string before = read_file(camdir(name) + "/playlist.m3u8");
    EXPECT_TRUE(wait_for([&] { return read_file(camdir(name) + "/playlist.m3u8") != before; }, 10)) << name;
    EXPECT_EQ(state_word(camdir(name)), "CONNECTED") << name;
  }
  // A camera without H.264 is asked again every 5 s (CONNECTING while it is),
  // and says ERROR:NO_H264 again each time.
  for (const auto &name : useless) {
    if (name.rfind("hevc", 0) == 0)
      EXPECT_TRUE(wait_state(name, "ERROR:NO_H264", 10)) << name << ": " << state_word(camdir(name));
    else
      EXPECT_EQ(state_word(camdir(name)), "CONNECTING") << name;
  }
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(5));
  EXPECT_EQ(service.exit_code(), 0);
}

} // namespace
