// The service's own receive path against real peers, end to end: the test
// camera behind a proxy of the test's own that loses, swaps and rewrites
// what passes (rtsp_proxy.h), a camera with a short session timeout, logins
// asked at SETUP or PLAY only, and VLC's RTSP server. What is written is
// checked with FFmpeg: every segment listed decodes without a word.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "e2e.h"
#include "rtsp_proxy.h"

namespace {

// A packet of a segment file as ffprobe reads it.
struct packet_t {
  std::string kind; // "video", "audio"
  int stream = 0;
  double pts = 0;
  double dts = 0;
  bool key = false;
};

std::vector<packet_t> read_packets(const std::string &path) {
  std::string output;
  run_command({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
               "packet=codec_type,stream_index,pts_time,dts_time,flags", "-of", "csv=p=0", path},
              &output);
  std::vector<packet_t> packets;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    g_auto(GStrv) fields = g_strsplit(line.c_str(), ",", 6);
    if (g_strv_length(fields) < 5)
      continue;
    packet_t packet;
    packet.kind = fields[0];
    packet.stream = static_cast<int>(g_ascii_strtoll(fields[1], nullptr, 10));
    packet.pts = g_ascii_strtod(fields[2], nullptr);
    packet.dts = g_ascii_strtod(fields[3], nullptr);
    packet.key = strchr(fields[4], 'K') != nullptr;
    packets.push_back(packet);
  }
  return packets;
}

// What FFmpeg says while decoding the files completely, each on its own
// ("" when they decode cleanly): a few at a time, one process for each few,
// the streams that have packets; when that says anything, each file on its
// own (FFmpeg cannot always set up the audio of a file that holds only a
// few of its frames).
std::string decode_errors(const std::vector<std::string> &paths,
                          const std::vector<std::vector<packet_t>> &packets) {
  std::string errors;
  constexpr size_t BATCH = 8;
  for (size_t first = 0; first < paths.size(); first += BATCH) {
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-v", "error", "-nostdin"};
    size_t last = std::min(paths.size(), first + BATCH);
    for (size_t i = first; i < last; i++)
      argv.insert(argv.end(), {"-i", paths[i]});
    for (size_t i = first; i < last; i++) {
      for (const char *kind : {"video", "audio"})
        if (std::any_of(packets[i].begin(), packets[i].end(),
                        [&](const packet_t &p) { return p.kind == kind; }))
          argv.insert(argv.end(), {"-map", std::to_string(i - first) + ":" + kind[0] + ":0"});
      argv.insert(argv.end(), {"-f", "null", "-"});
    }
    std::string output;
    if (run_command(argv, &output, 120) == 0 && output.empty())
      continue;
    // Said again file by file, FFmpeg choosing the streams.
    for (size_t i = first; i < last; i++) {
      int code = run_command(
          {"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-i", paths[i], "-f", "null", "-"}, &output, 60);
      if (code != 0)
        output += "(exit " + std::to_string(code) + ")";
      if (!output.empty())
        errors += paths[i] + ": " + output;
    }
  }
  return errors;
}

long count_kind(const std::vector<packet_t> &packets, const std::string &kind) {
  return std::count_if(packets.begin(), packets.end(), [&](const packet_t &p) { return p.kind == kind; });
}

// The packets of the latest whole segment: the last but one (the last was
// listed at the stop).
const std::vector<packet_t> &whole(const std::vector<std::vector<packet_t>> &segments) {
  return segments[segments.size() - 2];
}

// First presentation time of a kind of stream (-1: none).
double first_time(const std::vector<packet_t> &packets, const std::string &kind) {
  for (const packet_t &p : packets)
    if (p.kind == kind)
      return p.pts;
  return -1;
}

// Audio frames that follow the one before them by more than three frames'
// time (1024 samples at 48 kHz): audio lost on the way.
std::vector<std::string> audio_gaps(const std::vector<packet_t> &packets) {
  std::vector<std::string> found;
  double last = -1;
  for (const packet_t &p : packets) {
    if (p.kind != "audio")
      continue;
    if (last >= 0 && p.pts - last > 3 * 1024.0 / 48000)
      found.push_back(std::to_string(last) + "-" + std::to_string(p.pts));
    last = p.pts;
  }
  return found;
}

// Packets whose decoding time is not past the previous one's of their
// stream.
std::vector<std::string> steps_back(const std::vector<packet_t> &packets) {
  std::vector<std::string> found;
  std::map<int, double> last;
  for (const packet_t &p : packets) {
    if (last.count(p.stream) != 0 && p.dts <= last[p.stream])
      found.push_back(p.kind + "@" + std::to_string(p.dts));
    last[p.stream] = p.dts;
  }
  return found;
}

// Video frames that follow a hole in the pictures' times without being key
// frames: they would decode against pictures that are missing (FFmpeg
// conceals that without a word). The test camera sends no B-frames, so
// times only grow, one frame duration (1/25 s) apart.
std::vector<std::string> frames_after_holes(const std::vector<packet_t> &packets) {
  std::vector<std::string> found;
  double previous = -1;
  for (const packet_t &p : packets) {
    if (p.kind != "video")
      continue;
    if (previous >= 0 && p.pts - previous > 1.5 / 25 && !p.key)
      found.push_back(std::to_string(p.pts));
    previous = p.pts;
  }
  return found;
}

// The discontinuity tags a playlist has had: those left (its sequence) and
// those it still shows.
int discontinuities(const std::string &playlist) {
  int marks = count_substr(playlist, "#EXT-X-DISCONTINUITY\n");
  size_t at = playlist.find("#EXT-X-DISCONTINUITY-SEQUENCE:");
  if (at != std::string::npos)
    marks += static_cast<int>(g_ascii_strtoll(playlist.c_str() + at + 30, nullptr, 10));
  return marks;
}

// Segments listed after the last discontinuity tag.
size_t listed_after_last_mark(const std::string &playlist) {
  size_t at = playlist.rfind("#EXT-X-DISCONTINUITY\n");
  if (at == std::string::npos)
    return 0;
  size_t n = 0;
  std::istringstream lines(playlist.substr(at));
  std::string line;
  while (std::getline(lines, line))
    n += !line.empty() && line[0] != '#' ? 1 : 0;
  return n;
}

// Requests of a method in the test camera's log (--log-requests).
int camera_requests(const child_t &cam, const std::string &method) {
  return count_substr(cam.err(), " " + method + " ");
}

struct PeersTest : E2E {
  // Every segment kept: the whole session stays in the playlist.
  const std::string generic = "target-duration=1\nplaylist-length=40\nmax-files=0\n";

  void start_own(const std::vector<std::string> &extra = {}) {
    std::vector<std::string> argv = {VIDSTOW, "-d", "-v", "-f", conf};
    argv.insert(argv.end(), extra.begin(), extra.end());
    spawn(service, argv, dir, "vidstow", {{"VIDSTOW_RECEIVER", "own"}});
  }

  std::string playlist(const std::string &name) const { return read_file(camdir(name) + "/playlist.m3u8"); }

  size_t listed(const std::string &name) const {
    return playlist_segments(camdir(name) + "/playlist.m3u8").size();
  }

  // Every segment listed begins with a key frame, decodes without a word
  // from FFmpeg and has times that only go forward in each stream (and, with
  // holes, no frame but a key frame follows one); returns their packets.
  std::vector<std::vector<packet_t>> expect_listed_decode(const std::string &name, bool holes = false) {
    std::vector<std::string> paths;
    for (const std::string &segment : playlist_segments(camdir(name) + "/playlist.m3u8"))
      paths.push_back(camdir(name) + "/" + segment);
    EXPECT_FALSE(paths.empty()) << name;
    std::vector<std::vector<packet_t>> all;
    for (const std::string &path : paths) {
      all.push_back(read_packets(path));
      EXPECT_EQ(join_words(steps_back(all.back())), "") << path;
      auto video = std::find_if(all.back().begin(), all.back().end(),
                                [](const packet_t &p) { return p.kind == "video"; });
      EXPECT_TRUE(video != all.back().end() && video->key) << path << ": does not begin with a key frame";
      if (holes) {
        EXPECT_EQ(join_words(frames_after_holes(all.back())), "") << path;
      }
    }
    EXPECT_EQ(decode_errors(paths, all), "") << name;
    return all;
  }

  // Stops the service (its orderly stop lists the segment in progress), so
  // that what is checked holds still.
  void stop_service() {
    service.signal(SIGINT);
    EXPECT_TRUE(service.wait_exit(10));
  }

  // New segments are still being listed: one more within a few seconds.
  bool still_listing(const std::string &name) {
    size_t now = listed(name);
    return wait_for([&] { return listed(name) > now; }, 6);
  }
};

// Video frames kept in the segments of one session, and the frames their
// times span from the first to the last (the test camera sends 25 a
// second, without B-frames).
std::pair<long, long> frames_kept(const std::vector<std::vector<packet_t>> &segments) {
  long kept = 0;
  double first = -1;
  double last = -1;
  for (const std::vector<packet_t> &packets : segments) {
    for (const packet_t &p : packets) {
      if (p.kind != "video")
        continue;
      kept++;
      first = first < 0 ? p.pts : std::min(first, p.pts);
      last = std::max(last, p.pts);
    }
  }
  return {kept, first < 0 ? 0 : std::lround((last - first) * 25) + 1};
}

// Loss and reordering over UDP (kept on UDP): the frames around each loss
// are kept, not those up to the next key frame dropped; every segment still
// begins with a key frame and decodes, and the session goes on.
TEST_F(PeersTest, LossAndReorderOverUdpKeepTheFramesAroundEachLoss) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--audio", "aac-generic", "--log-requests"});
  ASSERT_FALSE(url.empty());
  rtsp_proxy_t proxy;
  proxy.camera_port = std::stoi(url_port(url));
  proxy.drop = 0.02;
  proxy.swap = 0.03;
  proxy.seed = 7;
  proxy.start();
  configure(generic + "transport=udp\n", "[lossy]\nurl=" + proxy.url() + "\n");
  state_watch_t watch({camdir("lossy")});
  start_own();
  ASSERT_TRUE(wait_state("lossy", "CONNECTED", 20));
  // About 12 s of media.
  ASSERT_TRUE(wait_for([&] { return proxy.rtp > 2000 && listed("lossy") >= 6; }, 30))
      << proxy.rtp << " packets, " << listed("lossy") << " segments";
  EXPECT_TRUE(still_listing("lossy"));
  watch.finish();
  EXPECT_EQ(join_words(watch.history(0)), "CONNECTING CONNECTED");
  stop_service();
  std::vector<std::vector<packet_t>> segments = expect_listed_decode("lossy");
  auto [kept, spanned] = frames_kept(segments);
  fprintf(stderr, "loss: %ld RTP packets, %ld lost, %ld swapped; %zu segments, %ld of %ld frames kept\n",
          proxy.rtp.load(), proxy.dropped.load(), proxy.swapped.load(), segments.size(), kept, spanned);
  EXPECT_GT(proxy.dropped, 20);
  EXPECT_GT(proxy.swapped, 30);
  // A frame whose only slice was cut goes; the others stay.
  EXPECT_GE(kept * 100, spanned * 90) << kept << " of " << spanned;
  EXPECT_EQ(camera_requests(cam, "PLAY"), 1);
  EXPECT_EQ(proxy.accepted, 1);
}

// A steady loss over UDP moves the camera to interleaved TCP, said once,
// within the same relay: the state stays CONNECTED and the playlist goes on.
TEST_F(PeersTest, SteadyLossOverUdpMovesTheCameraToTcpOnce) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--log-requests"});
  ASSERT_FALSE(url.empty());
  rtsp_proxy_t proxy;
  proxy.camera_port = std::stoi(url_port(url));
  proxy.drop = 0.02;
  proxy.seed = 3;
  proxy.start();
  configure(generic, "[lossy]\nurl=" + proxy.url() + "\n");
  state_watch_t watch({camdir("lossy")});
  start_own();
  ASSERT_TRUE(wait_state("lossy", "CONNECTED", 20));
  ASSERT_TRUE(wait_for([&] { return log().find("moving to interleaved TCP") != std::string::npos; }, 40))
      << proxy.dropped << " of " << proxy.rtp << " lost";
  ASSERT_TRUE(wait_for([&] { return proxy.accepted >= 2; }, 10));
  // Segments go on over TCP, where the proxy loses nothing.
  EXPECT_TRUE(still_listing("lossy"));
  EXPECT_TRUE(still_listing("lossy"));
  watch.finish();
  EXPECT_EQ(join_words(watch.history(0)), "CONNECTING CONNECTED");
  EXPECT_EQ(count_substr(log(), "moving to interleaved TCP"), 1) << log();
  EXPECT_NE(log().find("camera lossy: "), std::string::npos);
  std::vector<std::string> methods = proxy.methods();
  stop_service();
  expect_listed_decode("lossy");
  EXPECT_EQ(proxy.accepted, 2);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "PLAY"), 2);
}

// Someone else sends RTP into the camera's ports, a packet of a random
// source 50 times a second, from another address or from another port of
// the camera's address: the recording is not cut up (one mark, whole
// segments). Where the camera named its ports the kernel turns the forger
// away; where it did not, what comes from another address, or of another
// source from the camera's, is dropped, counted and said once.
TEST_F(PeersTest, PacketsFromAnotherSenderAreDropped) {
  struct spoof_case_t {
    const char *name;
    const char *from;
    bool ports; // the camera names its ports
    const char *said;
  };
  const std::vector<spoof_case_t> cases = {
      {"address", "127.0.0.2", true, nullptr},
      {"port", "127.0.0.1", true, nullptr},
      {"unported-address", "127.0.0.2", false, ": packets from 127.0.0.2:"},
      {"unported-port", "127.0.0.1", false, ": packets from another RTP source than SSRC "},
  };
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--audio", "aac-generic"});
  ASSERT_FALSE(url.empty());
  std::vector<std::unique_ptr<rtsp_proxy_t>> proxies;
  std::string groups;
  for (const auto &c : cases) {
    proxies.push_back(std::make_unique<rtsp_proxy_t>());
    proxies.back()->camera_port = std::stoi(url_port(url));
    proxies.back()->strip_server_port = !c.ports;
    proxies.back()->start();
    groups += std::string("[") + c.name + "]\nurl=" + proxies.back()->url() + "\n";
  }
  const std::string metrics = dir + "/vidstow.prom";
  configure(generic + "transport=udp\nmetrics-file=" + metrics + "\n", groups);
  start_own();
  for (const auto &c : cases)
    ASSERT_TRUE(wait_state(c.name, "CONNECTED", 20)) << c.name;
  std::vector<int> senders;
  for (const auto &c : cases) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, c.from, &from.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0) << c.from;
    senders.push_back(fd);
  }
  // 8 s of forged packets into every RTP port of each camera.
  long sent = 0;
  const gint64 until = g_get_monotonic_time() + 8 * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < until) {
    for (size_t i = 0; i < cases.size(); i++)
      for (int port : proxies[i]->service_rtp_ports()) {
        std::string packet(114, '\x33');
        packet[0] = static_cast<char>(0x80);
        packet[1] = 96;
        for (size_t at = 2; at < 12; at++)
          packet[at] = static_cast<char>(g_random_int_range(0, 256));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (sendto(senders[i], packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to),
                   sizeof to) > 0)
          sent++;
      }
    g_usleep(20000); // the forger's pace, not a wait for the service
  }
  for (int fd : senders)
    close(fd);
  ASSERT_GT(sent, 1000);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(still_listing(c.name));
    if (c.said == nullptr)
      continue;
    const std::string series =
        std::string("vidstow_camera_foreign_packets_total{camera=\"") + c.name + "\"} ";
    EXPECT_TRUE(wait_for(
        [&] {
          std::string text = read_file(metrics);
          size_t at = text.find(series);
          return at != std::string::npos &&
                 g_ascii_strtoll(text.c_str() + at + series.size(), nullptr, 10) > 100;
        },
        10))
        << read_file(metrics);
    EXPECT_EQ(count_substr(log(), std::string("camera ") + c.name + ": packets from "), 1) << log();
    EXPECT_EQ(count_substr(log(), std::string("camera ") + c.name + c.said), 1) << log();
  }
  stop_service();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(discontinuities(playlist(c.name)), 1) << playlist(c.name);
    std::vector<std::vector<packet_t>> segments = expect_listed_decode(c.name);
    ASSERT_GE(segments.size(), 10U);
    // Whole segments of about the target duration, the last (listed at the
    // stop) aside.
    for (size_t i = 0; i + 1 < segments.size(); i++)
      EXPECT_GE(count_kind(segments[i], "video"), 20) << "segment " << i;
  }
}

// A camera whose video becomes one access unit that never ends (slices of
// one timestamp, none marked last): the unit is dropped at its bound, said
// once, and the stall says what arrived instead of nothing.
TEST_F(PeersTest, AnAccessUnitThatNeverEndsIsDroppedAndTheStallSaysWhatArrived) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {});
  ASSERT_FALSE(url.empty());
  rtsp_proxy_t proxy;
  proxy.camera_port = std::stoi(url_port(url));
  proxy.endless_at = 3;
  proxy.start();
  configure(generic + "transport=udp\n", "[endless]\nurl=" + proxy.url() + "\n");
  start_own();
  ASSERT_TRUE(wait_state("endless", "CONNECTED", 20));
  ASSERT_TRUE(wait_for([&] { return log().find("[stall] no media") != std::string::npos; }, 60))
      << proxy.endless << " pieces sent";
  const std::string text = log();
  EXPECT_EQ(count_substr(text, "camera endless: a video frame larger than 8 MiB was dropped"), 1) << text;
  size_t at = text.find("[stall] no media");
  std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_NE(line.find("(camera endless): "), std::string::npos) << line;
  EXPECT_NE(line.find(" packets ("), std::string::npos) << line;
  EXPECT_NE(line.find("MB) arrived, no whole video frame in them; frames over 8 MiB were dropped"),
            std::string::npos)
      << line;
}

struct source_change_t {
  const char *name;
  uint32_t ssrc_xor;
  uint16_t seq_add;
  uint32_t ts_add;
};

// A camera whose source changes in mid-stream (another SSRC, numbering
// that jumps) is followed in the same session: a new segment, marked, and
// everything decodes.
TEST_F(PeersTest, ASourceThatChangesIsFollowedInTheSameSession) {
  const std::vector<source_change_t> cases = {
      {"ssrc", 0x5a5a5a5a, 0, 0},
      {"renumbered", 0x01020304, 31000, 0x7654321},
      {"jump", 0, 20000, 0x40000000},
  };
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--audio", "aac-generic"});
  ASSERT_FALSE(url.empty());
  std::vector<std::unique_ptr<rtsp_proxy_t>> proxies;
  std::string groups;
  for (const auto &c : cases) {
    proxies.push_back(std::make_unique<rtsp_proxy_t>());
    rtsp_proxy_t &proxy = *proxies.back();
    proxy.camera_port = std::stoi(url_port(url));
    proxy.change_at = 3;
    proxy.ssrc_xor = c.ssrc_xor;
    proxy.seq_add = c.seq_add;
    proxy.ts_add = c.ts_add;
    // After the change the audio is placed against the video by arrival
    // until the new source's sender reports place it exactly; on a busy
    // machine arrival is late by a fraction of a second, and that move
    // leaves a gap in the audio (measured here: 1-23 ms quiet, 0.23 s at
    // load). The reports end at the change, so what is checked is the
    // change alone.
    proxy.rtcp_after_change = false;
    proxy.start();
    groups += std::string("[") + c.name + "]\nurl=" + proxy.url() + "\n";
  }
  configure(generic, groups);
  std::vector<std::string> dirs;
  dirs.reserve(cases.size());
  for (const auto &c : cases)
    dirs.push_back(camdir(c.name));
  state_watch_t watch(dirs);
  start_own();
  for (size_t i = 0; i < cases.size(); i++) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(wait_for([&] { return proxies[i]->changed > 0; }, 20));
    // The session's first mark and the change's, then segments after it.
    EXPECT_TRUE(wait_for([&] { return discontinuities(playlist(c.name)) >= 2; }, 10)) << playlist(c.name);
    EXPECT_TRUE(wait_for([&] { return listed_after_last_mark(playlist(c.name)) >= 2; }, 10))
        << playlist(c.name);
  }
  watch.finish();
  std::vector<std::vector<std::string>> methods;
  methods.reserve(proxies.size());
  for (const auto &proxy : proxies)
    methods.push_back(proxy->methods());
  stop_service();
  for (size_t i = 0; i < cases.size(); i++) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(discontinuities(playlist(c.name)), 2) << playlist(c.name);
    EXPECT_EQ(join_words(watch.history(i)), "CONNECTING CONNECTED");
    std::vector<std::vector<packet_t>> segments = expect_listed_decode(c.name);
    ASSERT_GE(segments.size(), 2U);
    EXPECT_GE(count_kind(whole(segments), "video"), 15);
    // The audio goes into the segment open when it arrives: on a busy
    // machine a key frame that comes ahead of the audio of its time moves
    // some of that audio into the next segment. None of it is lost: the
    // whole segments after the change hold a second's worth each (47
    // frames), in one unbroken line.
    const size_t after = listed_after_last_mark(playlist(c.name));
    ASSERT_GE(after, 2U);
    ASSERT_LE(after, segments.size());
    std::vector<packet_t> run;
    for (size_t s = segments.size() - after; s + 1 < segments.size(); s++)
      run.insert(run.end(), segments[s].begin(), segments[s].end());
    EXPECT_GE(count_kind(run, "audio"), 25 * static_cast<long>(after - 1));
    EXPECT_EQ(join_words(audio_gaps(run)), "");
    // No teardown, no second session.
    EXPECT_EQ(std::count(methods[i].begin(), methods[i].end(), "PLAY"), 1);
    EXPECT_EQ(std::count(methods[i].begin(), methods[i].end(), "TEARDOWN"), 0);
    EXPECT_EQ(proxies[i]->accepted, 1);
  }
}

// A camera that forgets a session 3 s after its last request: keep-alives
// hold it for many times that, without a new session.
TEST_F(PeersTest, KeepAlivesHoldACameraWithAShortSessionTimeout) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--session-timeout", "3", "--log-requests"});
  ASSERT_FALSE(url.empty());
  configure(generic, "[brief]\nurl=" + url + "\n");
  state_watch_t watch({camdir("brief")});
  start_own();
  ASSERT_TRUE(wait_state("brief", "CONNECTED", 20));
  gint64 connected = g_get_monotonic_time();
  // The camera lets a session go some seconds after its timeout (7 s
  // after the last request, at the latest 9 s): 16 s are well past that.
  wait_for([&] { return g_get_monotonic_time() - connected > gint64{16} * G_USEC_PER_SEC; }, 20);
  EXPECT_TRUE(still_listing("brief"));
  watch.finish();
  EXPECT_EQ(join_words(watch.history(0)), "CONNECTING CONNECTED");
  EXPECT_EQ(camera_requests(cam, "PLAY"), 1) << cam.err();
  EXPECT_EQ(camera_requests(cam, "DESCRIBE"), 1) << cam.err();
  EXPECT_GE(count_substr(cam.err(), " GET_PARAMETER /cam/ authorization=no status=200"), 8) << cam.err();
  stop_service();
  expect_listed_decode("brief");
}

// Bytes that are no frame between interleaved frames are passed over.
TEST_F(PeersTest, JunkBetweenInterleavedFramesIsPassedOver) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--audio", "aac-generic", "--session-timeout", "4"});
  ASSERT_FALSE(url.empty());
  rtsp_proxy_t proxy;
  proxy.camera_port = std::stoi(url_port(url));
  proxy.junk = {"\r\n", std::string(7, '\0'), "garbage\r\n", std::string("$\x7f\x00\x03xyz", 7), "RTSP/"};
  proxy.junk_every = 9;
  proxy.start();
  configure(generic, "[noisy]\nurl=" + proxy.url() + "\n");
  state_watch_t watch({camdir("noisy")});
  start_own({"-t"});
  ASSERT_TRUE(wait_state("noisy", "CONNECTED", 20));
  // Past a few keep-alives, whose answers come amid the junk.
  ASSERT_TRUE(wait_segments("noisy", 8, 20));
  EXPECT_TRUE(still_listing("noisy"));
  watch.finish();
  EXPECT_EQ(join_words(watch.history(0)), "CONNECTING CONNECTED");
  EXPECT_GT(proxy.junked, 100);
  stop_service();
  std::vector<std::vector<packet_t>> segments = expect_listed_decode("noisy");
  ASSERT_GE(segments.size(), 2U);
  EXPECT_GE(count_kind(whole(segments), "video"), 15);
  EXPECT_GE(count_kind(whole(segments), "audio"), 25);
  std::vector<std::string> methods = proxy.methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "PLAY"), 1);
  EXPECT_GE(std::count(methods.begin(), methods.end(), "GET_PARAMETER"), 2);
}

// Logins asked for after the description (at SETUP and PLAY, or at PLAY
// only), and a PLAY answered without RTP-Info: relayed, or refused in the
// usual words with one refused login.
TEST_F(PeersTest, LoginsAfterTheDescriptionAndNoRtpInfo) {
  const std::string user = "viewer";
  const std::string pass = "right pass";
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--audio", "aac-generic"});
  ASSERT_FALSE(url.empty());
  child_t setup_cam;
  std::string setup_url = start_testcam(
      setup_cam, dir, "setup-cam", {"--user", user, "--pass", pass, "--auth-setup-only", "--log-requests"});
  ASSERT_FALSE(setup_url.empty());
  rtsp_proxy_t play_right;
  rtsp_proxy_t play_wrong;
  rtsp_proxy_t no_info;
  for (rtsp_proxy_t *proxy : {&play_right, &play_wrong, &no_info}) {
    proxy->camera_port = std::stoi(url_port(url));
    if (proxy != &no_info) {
      proxy->play_user = user;
      proxy->play_pass = pass;
    }
  }
  // The audio's first packets come late, and the first sender reports are
  // lost: placed by its arrival the audio begins that much after its time,
  // until a report tells better and it steps back.
  no_info.strip_rtp_info = true;
  no_info.late_start_ms = 150;
  no_info.lose_rtcp_ms = 3000;
  for (rtsp_proxy_t *proxy : {&play_right, &play_wrong, &no_info})
    proxy->start();
  auto login = [&](const std::string &password) {
    return "auth=1\nuser=" + user + "\npass=" + password + "\n";
  };
  configure(generic, "[setup]\nurl=" + setup_url + "\n" + login(pass) + "[play]\nurl=" + play_right.url() +
                         "\n" + login(pass) + "[play-wrong]\nurl=" + play_wrong.url() + "\n" +
                         login("wrong") + "[no-info]\nurl=" + no_info.url() + "\n");
  start_own();
  for (const char *name : {"setup", "play", "no-info"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(wait_state(name, "CONNECTED", 20));
    EXPECT_TRUE(wait_segments(name, 3, 15));
  }
  const std::string refused =
      "camera play-wrong: " + play_wrong.url() +
      ": wrong or missing credentials (RTSP 401 Unauthorized); trying again every 20 s\n";
  EXPECT_TRUE(wait_for([&] { return log().find(refused) != std::string::npos; }, 10)) << log();
  // The refusal is said once, and the camera is asked once per attempt.
  EXPECT_EQ(count_substr(log(), refused), 1);
  EXPECT_EQ(play_wrong.refused, 1);
  EXPECT_LE(play_wrong.asked, 1);
  EXPECT_EQ(listed("play-wrong"), 0U);
  EXPECT_NE(state_word(camdir("play-wrong")), "CONNECTED");
  // Each login that succeeded took one challenge.
  EXPECT_EQ(count_substr(setup_cam.err(), "login=refused"), 0) << setup_cam.err();
  EXPECT_EQ(camera_requests(setup_cam, "PLAY"), 1) << setup_cam.err();
  EXPECT_EQ(play_right.asked, 1);
  EXPECT_EQ(play_right.refused, 0);
  for (const char *name : {"setup", "play", "no-info"}) {
    SCOPED_TRACE(name);
    expect_listed_decode(name);
  }
  // Without RTP-Info the audio is put beside the video all the same once
  // the sender reports come: both begin a segment within a few frames of
  // each other.
  double offset = 1;
  std::vector<packet_t> last;
  EXPECT_TRUE(wait_for(
      [&] {
        std::vector<std::string> segments = playlist_segments(camdir("no-info") + "/playlist.m3u8");
        last = read_packets(camdir("no-info") + "/" + segments.back());
        offset = first_time(last, "audio") - first_time(last, "video");
        return std::abs(offset) < 0.1;
      },
      15))
      << offset;
  fprintf(stderr, "no RTP-Info: audio begins %.3f s after the video\n", offset);
  EXPECT_GE(count_kind(last, "video"), 15);
  EXPECT_GE(count_kind(last, "audio"), 25);
}

// VLC's RTSP server (not GStreamer's), serving H.264 and AAC from a file
// that FFmpeg makes.
TEST_F(PeersTest, RelaysVlcsRtspServerWithVideoAndAudio) {
  if (!file_exists("/usr/bin/cvlc"))
    GTEST_SKIP() << "VLC (vlc-bin) is not installed";
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  std::string media = dir + "/media.ts";
  ASSERT_EQ(run_command({"/usr/bin/ffmpeg",
                         "-hide_banner",
                         "-loglevel",
                         "error",
                         "-f",
                         "lavfi",
                         "-i",
                         "testsrc=size=320x240:rate=25",
                         "-f",
                         "lavfi",
                         "-i",
                         "sine=frequency=440:sample_rate=48000",
                         "-t",
                         "20",
                         "-c:v",
                         "libx264",
                         "-pix_fmt",
                         "yuv420p",
                         "-g",
                         "25",
                         "-c:a",
                         "aac",
                         media},
                        nullptr, 60),
            0);
  ASSERT_EQ(chmod(media.c_str(), 0644), 0);
  refused_port_t free_port;
  std::string port = std::to_string(free_port.port);
  free_port.release();
  std::vector<std::string> argv = {"/usr/bin/cvlc", "-q",     "--loop",
                                   media,           "--sout", "#rtp{sdp=rtsp://127.0.0.1:" + port + "/x}",
                                   "--sout-keep"};
  // VLC refuses to run as root.
  if (geteuid() == 0)
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  child_t vlc;
  spawn(vlc, argv, dir, "vlc");
  configure(generic, "[vlc]\nurl=rtsp://127.0.0.1:" + port + "/x\n");
  start_own();
  ASSERT_TRUE(wait_state("vlc", "CONNECTED", 25)) << vlc.err();
  ASSERT_TRUE(wait_segments("vlc", 5, 15));
  stop_service();
  std::vector<std::vector<packet_t>> segments = expect_listed_decode("vlc");
  // The first may begin with the stream's first frames, the last ends at
  // the stop.
  for (size_t i = 1; i + 1 < segments.size(); i++) {
    EXPECT_GE(count_kind(segments[i], "video"), 15) << i;
    EXPECT_GE(count_kind(segments[i], "audio"), 25) << i;
  }
  vlc.signal(SIGKILL);
  vlc.wait_exit(5);
}

} // namespace
