// The RTSP session against real servers on loopback: the project's test
// camera (GStreamer's RTSP server), VLC's, and small servers of the test's
// own for what no real one does on demand (junk, oversized answers, a
// forgotten session). Media is counted through the receive loops.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "receive/receive.h"
#include "rtsp/session.h"
#include "tiny_server.h"

namespace {

// One H.264 track with payload type 96, the type that the tests' hand-made RTP packets carry. The
// control value "v" is relative, so the track's URL depends on the Content-Base that plain_answers
// sends with it.
const char *const TINY_SDP = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\na=control:*\r\n"
                             "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v\r\n";

// The answers of a plain camera; the Session header as given.
std::string plain_answers(const std::string &method, const std::string &request, const std::string &session) {
  // GET_PARAMETER is offered here because the forgotten-session test waits for the session to use
  // it as its keep-alive.
  if (method == "OPTIONS")
    return answer(request, "200 OK", "Public: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, TEARDOWN\r\n");
  if (method == "DESCRIBE")
    return answer(request, "200 OK", "Content-Type: application/sdp\r\nContent-Base: rtsp://127.0.0.1/x/\r\n",
                  TINY_SDP);
  if (method == "SETUP") {
    // The value starts 11 characters on, the length of "Transport: ", and runs to the end of its
    // line. The request must have that header: the result of find is not checked.
    size_t at = request.find("Transport: ");
    std::string transport = request.substr(at + 11, request.find("\r\n", at) - at - 11);
    // The client's own transport is echoed, so an interleaved request gets back the channels it
    // asked for. A UDP request also gets the camera's ports;
    // BindsItsPortsInTheCamerasAddressFamily expects to find 40001 as the RTCP port.
    if (transport.find("client_port=") != std::string::npos)
      transport += ";server_port=40000-40001";
    return answer(request, "200 OK", "Session: " + session + "\r\nTransport: " + transport + "\r\n");
  }
  // PLAY, GET_PARAMETER and TEARDOWN end up here. The answer has no RTP-Info, so a session playing
  // from these answers is told no first sequence number or RTP time.
  return answer(request, "200 OK", "Session: " + session + "\r\n");
}

// Wraps a payload as RTSP's interleaved framing wants it: a dollar sign, the channel, then the
// length in two bytes, high byte first. An 8-byte report on channel 1 becomes 24 01 00 08 and the
// 8 bytes. The length field holds 16 bits, so a payload must stay below 65536 bytes; channels up
// to 255 survive the cast to char.
std::string frame(int channel, const std::string &payload) {
  std::string out = "$";
  out += static_cast<char>(channel);
  out += static_cast<char>(payload.size() >> 8);
  out += static_cast<char>(payload.size() & 0xff);
  return out + payload;
}

// What a session said, and the media counted per stream.
struct SessionTest : ::testing::Test {
  std::string dir;
  child_t cam;
  // The handlers that attach() registers here run off the main thread. That is why the counters
  // below are atomic and why messages go through a locked queue.
  receive_pool_t pool{2};
  rtsp_session_ptr session;
  bool described = false;
  int sdp_medias = 0;
  int played = 0;
  // Valid only once played is above zero. A restart over TCP overwrites it with the new
  // connection's values.
  rtsp_playing_t playing;
  bool failed = false;
  rtsp_failure_t kind = rtsp_failure_t::status;
  std::string reason;
  std::string ended;
  std::vector<std::string> notes;
  // The registrations made by attach(), kept so that detach() can take back exactly those.
  std::vector<uint64_t> ids;
  // Indexed by a stream's position in playing.streams, without a bounds check, so a test may set
  // up four streams at most.
  std::atomic<int> packets[4] = {};
  std::atomic<int> rtcp[4] = {};
  // Counts faults, not packets: a datagram with a bad header that also arrives on the wrong kind
  // of channel adds two. Tests expect it to stay 0.
  std::atomic<int> not_rtp{0};
  std::atomic<gint64> last_packet{0};
  // Messages and the end seen on a TCP connection, for the main thread.
  std::mutex lock;
  std::deque<wire_message_t> messages;
  // Empty means the connection is still open, so an end is only passed on if its reason has some
  // text.
  std::string closed;

  // A failed ASSERT here keeps the test body from running, so no test works without its directory.
  void SetUp() override {
    dir = make_tmpdir("session");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override {
    // The handlers write into this fixture's members, so they are removed before the session is
    // stopped and long before the members are destroyed.
    detach();
    // Tests that reset or stop their own session leave nothing to do here.
    if (session != nullptr) {
      rtsp_session_stop(std::move(session));
      // The condition is never true, so this simply runs the main loop for 0.3 s, giving the
      // stopping session time to send its TEARDOWN and finish.
      pump([] { return false; }, 0.3);
    }
    if (HasFailure())
      fprintf(stderr, "--- camera stderr ---\n%s\n", cam.err().c_str());
    remove_tree(dir);
  }

  std::string camera(const std::vector<std::string> &args) {
    // The request log on the camera's stderr is what requests() and stop_and_wait_teardown()
    // search, so it is switched on for each camera. An empty return value means the camera did not
    // start; callers assert on it.
    std::vector<std::string> all = {"--log-requests"};
    all.insert(all.end(), args.begin(), args.end());
    return start_testcam(cam, dir, "cam", all);
  }

  // Runs the thread's main context until cond holds or seconds have passed.
  bool pump(const std::function<bool()> &cond, double seconds) {
    // The limit is stretched by time_scale(), so the seconds a caller gives are nominal and may
    // last longer on the clock.
    gint64 until = g_get_monotonic_time() + static_cast<gint64>(seconds * time_scale() * G_USEC_PER_SEC);
    // The condition is tested before the deadline, so one that already holds succeeds even with no
    // time left.
    while (!cond()) {
      if (g_get_monotonic_time() > until)
        return false;
      deliver();
      // The iteration must not block: the receive threads change counters and queue messages
      // without waking this context, and a blocking call could sleep through them. The 2 ms sleep
      // is taken only when nothing was dispatched, which keeps the loop from spinning.
      if (!g_main_context_iteration(nullptr, FALSE))
        g_usleep(2000);
    }
    return true;
  }

  // Hands what the receive threads queued to the session, on the thread that runs its main
  // context. pump() calls it before each iteration, so over TCP a session hears its answers only
  // while a test is pumping.
  void deliver() {
    std::deque<wire_message_t> got;
    std::string end;
    {
      // The queue and the end are swapped out under the lock and handled after it is released. The
      // session's callbacks may take their time or call detach(), and a receive thread must not be
      // stuck waiting for the lock meanwhile.
      std::lock_guard<std::mutex> guard(lock);
      got.swap(messages);
      end.swap(closed);
    }
    // Messages go first and the end last, so an answer that came just before the camera hung up is
    // still taken as an answer. Without a session they are dropped.
    for (auto &message : got)
      if (session != nullptr)
        rtsp_session_message(session.get(), message);
    if (!end.empty() && session != nullptr)
      rtsp_session_closed(session.get(), end);
  }

  // Starts a session whose callbacks record into the fixture. With set_up false it goes no further
  // than the description. Flags of an earlier run are not cleared, so a test that starts more than
  // once has to reset those it looks at.
  void start(const std::string &url, rtsp_options_t options = {}, bool set_up = true) {
    options.url = url;
    rtsp_callbacks_t callbacks;
    // This uses the session member, which is assigned only when rtsp_session_start returns. It
    // works because the callbacks come from the main loop and not from within that call.
    callbacks.described = [this, set_up](const GstSDPMessage *sdp) {
      described = true;
      sdp_medias = static_cast<int>(gst_sdp_message_medias_len(sdp));
      // Every track of the SDP is asked for, by its index: two tracks give 0 and 1.
      std::vector<int> all;
      all.reserve(static_cast<size_t>(sdp_medias));
      for (int i = 0; i < sdp_medias; i++)
        all.push_back(i);
      if (set_up)
        rtsp_session_setup(session.get(), all);
    };
    // The receive loops are attached inside the callback, so counting starts as soon as the
    // session plays. On a restart this runs a second time, and attach() first drops the old
    // handlers.
    callbacks.playing = [this](const rtsp_playing_t &p) {
      played++;
      playing = p;
      attach(p);
    };
    callbacks.failed = [this](rtsp_failure_t k, const std::string &r) {
      failed = true;
      kind = k;
      reason = r;
    };
    callbacks.ended = [this](const std::string &r) { ended = r; };
    callbacks.noted = [this](const std::string &note) { notes.push_back(note); };
    // Assigning here also lets go of the session held before, which PlaysFromVlc relies on when it
    // tries again.
    session = rtsp_session_start(options, callbacks);
  }

  // Runs on the receive threads. It checks each datagram roughly and counts it for its stream,
  // even when the check fails, so a wrong packet shows both in the totals and in not_rtp.
  void count(size_t stream, bool is_rtcp, const datagram_t *d, size_t n) {
    for (size_t i = 0; i < n; i++) {
      // The top two bits of the first byte are the RTP version and must be 2, which is 0x80 under
      // the mask 0xc0. RTCP has the same version bits, so one test serves both.
      if (d[i].size < 8 || (d[i].data[0] & 0xc0) != 0x80)
        not_rtp++;
      // RTCP packet types 200 to 204 fill the whole second byte. In RTP that byte is the marker
      // bit and the payload type: type 96 reads as 96, or as 224 with the marker set, and neither
      // falls in the range.
      bool report = d[i].data[1] >= 200 && d[i].data[1] <= 204;
      if (report != is_rtcp)
        not_rtp++;
      (is_rtcp ? rtcp : packets)[stream]++;
    }
    last_packet = g_get_monotonic_time();
  }

  // Registers handlers for whatever transport the session ended up with. Detaching first keeps a
  // second call from counting the same stream twice.
  void attach(const rtsp_playing_t &p) {
    detach();
    // Over UDP each stream has its own two sockets, so the handler knows stream and kind from what
    // it captured. The RTCP socket is also given the camera's address, so that reports have
    // somewhere to go.
    if (!p.tcp) {
      for (size_t i = 0; i < p.streams.size(); i++) {
        const rtsp_stream_t &s = p.streams[i];
        ids.push_back(pool.add_udp(
            s.rtp_fd, 0, [this, i](const datagram_t *d, size_t n, gint64) { count(i, false, d, n); }));
        ids.push_back(pool.add_udp(
            s.rtcp_fd, 0, [this, i](const datagram_t *d, size_t n, gint64) { count(i, true, d, n); },
            reinterpret_cast<const sockaddr *>(&s.server_rtcp), s.server_rtcp_len));
      }
      return;
    }
    // The handler outlives this call, while p is only a reference to the callback's argument, so
    // the streams are copied and captured by value.
    std::vector<rtsp_stream_t> streams = p.streams;
    ids.push_back(pool.add_tcp(
        p.tcp_fd, 0, p.already, p.channels, p.writer,
        [this, streams](const datagram_t *d, size_t n, gint64) {
          // One connection carries all streams, so each datagram is matched by channel number. One
          // whose channel belongs to no stream is not counted at all, not even as not_rtp.
          for (size_t k = 0; k < n; k++)
            for (size_t i = 0; i < streams.size(); i++) {
              if (d[k].channel == streams[i].rtp_channel)
                count(i, false, &d[k], 1);
              else if (d[k].channel == streams[i].rtcp_channel)
                count(i, true, &d[k], 1);
            }
        },
        [this](wire_message_t &m) {
          // Answers that arrive between the media are not given to the session on this thread;
          // deliver() does that from the main thread.
          std::lock_guard<std::mutex> guard(lock);
          messages.push_back(m);
        },
        [this](const std::string &r) {
          std::lock_guard<std::mutex> guard(lock);
          closed = r;
        }));
  }

  // Calling this with nothing attached does nothing, so tests, attach() and TearDown() can all
  // call it without keeping track.
  void detach() {
    for (uint64_t id : ids)
      pool.remove(id);
    ids.clear();
  }

  // Stops the session (TEARDOWN) and waits until the camera logged it.
  void stop_and_wait_teardown() {
    detach();
    rtsp_session_stop(std::move(session));
    EXPECT_TRUE(pump([&] { return cam.err().find("TEARDOWN") != std::string::npos; }, 5));
  }

  // Counts a piece of text in the camera's whole log so far. Callers put spaces around a method,
  // as in " PLAY ", so that it matches as a word of its own.
  int requests(const std::string &what) { return count_substr(cam.err(), what); }
};

// The password is "p w" wherever one is used: the space must be percent-encoded in a URL but given
// as it is in the options. An empty user with in_url false means no credentials are given.
struct login_case_t {
  const char *name;
  bool tcp;
  std::vector<std::string> camera;
  std::string user; // in the options
  bool in_url;      // user:pass@ in the URL instead
};

TEST_F(SessionTest, PlaysVideoAndAudioOverUdpAndTcpWithEachLogin) {
  const std::vector<login_case_t> cases = {
      {"udp, no login", false, {}, "", false},
      {"tcp, no login", true, {}, "", false},
      {"udp, basic", false, {"--user", "u", "--pass", "p w"}, "u", false},
      {"tcp, basic in the url", true, {"--user", "u", "--pass", "p w"}, "", true},
      {"udp, digest in the url", false, {"--user", "u", "--pass", "p w", "--digest"}, "", true},
      {"tcp, digest", true, {"--user", "u", "--pass", "p w", "--digest"}, "u", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The audio adds a second track beside the video, which is where the two medias and the 48000
    // Hz clock below come from.
    std::vector<std::string> args = {"--audio", "aac-generic"};
    args.insert(args.end(), c.camera.begin(), c.camera.end());
    std::string url = camera(args);
    ASSERT_FALSE(url.empty());
    rtsp_options_t options;
    options.tcp = c.tcp;
    if (!c.user.empty()) {
      options.user = c.user;
      options.pass = "p w";
    }
    if (c.in_url)
      url = "rtsp://u:p%20w@" + url.substr(7);
    // The fixture lives through all the cases, so what the last one left must go, or the first
    // pump would return at once on the old played count.
    described = failed = false;
    played = 0;
    for (auto &n : packets)
      n = 0;
    start(url, options);
    ASSERT_TRUE(pump([&] { return played > 0 || failed; }, 10)) << c.name;
    ASSERT_FALSE(failed) << reason;
    EXPECT_EQ(sdp_medias, 2);
    // An ASSERT and not an EXPECT, since the lines below index both streams.
    ASSERT_EQ(playing.streams.size(), 2U);
    EXPECT_EQ(playing.tcp, c.tcp);
    EXPECT_EQ(playing.streams[0].clock_rate, 90000U);
    EXPECT_EQ(playing.streams[1].clock_rate, 48000U);
    for (const auto &s : playing.streams) {
      EXPECT_TRUE(s.has_seq && s.has_rtptime);
      if (!c.tcp) {
        EXPECT_EQ(s.tcp, false);
        EXPECT_GE(s.rtp_fd, 0);
        EXPECT_GT(s.server_rtp_port, 0);
        EXPECT_GT(s.rtp_buffer, 200 * 1024);
      }
    }
    // The counts must be reached on both tracks, so a session that plays only the video fails
    // here.
    EXPECT_TRUE(pump([&] { return packets[0] >= 50 && packets[1] >= 20; }, 8))
        << packets[0] << " video, " << packets[1] << " audio";
    EXPECT_EQ(not_rtp.load(), 0);
    // One login: the camera refused none, and was asked for the SDP at most
    // twice (once more after the challenge).
    EXPECT_EQ(requests("login=refused"), 0);
    EXPECT_LE(requests(" DESCRIBE "), c.camera.empty() ? 1 : 2);
    stop_and_wait_teardown();
    // TEARDOWN must carry the login too: on a camera that wants one, a request without it would
    // not be logged with status 200.
    EXPECT_EQ(requests(" TEARDOWN /cam/ authorization=" + std::string(c.camera.empty() ? "no" : "yes") +
                       " status=200"),
              1);
    // The next case starts another camera in the same cam object, so this one has to be gone
    // first.
    cam.signal(SIGKILL);
    cam.wait_exit(5);
  }
}

TEST_F(SessionTest, KeepAlivesHoldASessionPastItsTimeout) {
  // The camera says a session lives 1 s after its last request (GStreamer's
  // server lets it go about 5 s later still, at a cleanup every 2 s): its
  // media must flow past all of that.
  std::string url = camera({"--session-timeout", "1"});
  ASSERT_FALSE(url.empty());
  start(url);
  ASSERT_TRUE(pump([&] { return played > 0 || failed; }, 10));
  ASSERT_FALSE(failed) << reason;
  EXPECT_EQ(playing.timeout, 1);
  // Half the timeout: a session of 1 s is refreshed every 500000 microseconds, which leaves one
  // request's worth of slack.
  EXPECT_EQ(playing.keepalive, G_USEC_PER_SEC / 2);
  EXPECT_EQ(rtsp_session_keepalive_method(session.get()), "GET_PARAMETER");
  gint64 started = g_get_monotonic_time();
  // Ten seconds at two keep-alives a second make about 20; the 17 asked for below leaves room for
  // a slow machine.
  pump([] { return false; }, 10);
  // A packet later than 9 s into the wait shows that media was still flowing near its end, and not
  // merely that it had once started.
  EXPECT_GT(last_packet.load(), started + gint64{9} * G_USEC_PER_SEC);
  EXPECT_GE(rtsp_session_keepalives(session.get()), 17);
  // The same count as the camera saw it: a keep-alive that was sent but not accepted would raise
  // only the session's own number.
  EXPECT_GE(requests(" GET_PARAMETER /cam/ authorization=no status=200"), 17);
  EXPECT_FALSE(failed) << reason;
}

struct refused_case_t {
  const char *name;
  std::vector<std::string> camera;
  std::string user;
  std::string method; // the request refused
  // The session first asks without a login, so the camera sees the method one more time than it
  // refuses a login.
  int refused;        // logins the camera refused
};

TEST_F(SessionTest, ARefusedLoginIsSaidAndNeverRepeated) {
  const std::vector<refused_case_t> cases = {
      {"wrong password at SETUP", {"--user", "u", "--pass", "right", "--auth-setup-only"}, "u", "SETUP", 1},
      {"wrong password, digest", {"--user", "u", "--pass", "right", "--digest"}, "u", "DESCRIBE", 1},
      {"no credentials", {"--user", "u", "--pass", "right"}, "", "DESCRIBE", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = camera(c.camera);
    ASSERT_FALSE(url.empty());
    rtsp_options_t options;
    options.user = c.user;
    options.pass = "wrong";
    failed = false;
    played = 0;
    start(url, options);
    ASSERT_TRUE(pump([&] { return failed || played > 0; }, 10));
    EXPECT_TRUE(failed);
    EXPECT_EQ(kind, rtsp_failure_t::login);
    EXPECT_EQ(reason, "wrong or missing credentials (RTSP 401 Unauthorized)");
    // Nothing more is asked after the refusal.
    pump([] { return false; }, 0.5);
    EXPECT_EQ(requests("login=refused"), c.refused);
    // A wrong password makes two requests, one without a login and one with it. With no user there
    // is nothing to try, so the first request is also the last.
    EXPECT_EQ(requests(" " + c.method + " "), c.refused + 1);
    EXPECT_EQ(requests(" PLAY "), 0);
    // The session is dropped before the camera is killed, so the kill cannot reach it as a
    // hang-up.
    session.reset();
    cam.signal(SIGKILL);
    cam.wait_exit(5);
  }
}

TEST_F(SessionTest, FollowsARedirect) {
  std::string url = camera({"--redirect-from", "/old"});
  ASSERT_FALSE(url.empty());
  // Replaces the last part of the path, so .../cam becomes .../old on the same host and port.
  start(url.substr(0, url.rfind('/')) + "/old");
  ASSERT_TRUE(pump([&] { return packets[0] > 10 || failed; }, 10));
  EXPECT_FALSE(failed) << reason;
  EXPECT_EQ(requests(" DESCRIBE /old authorization=no status=302"), 1);
  EXPECT_EQ(requests(" DESCRIBE /cam authorization=no status=200"), 1);
}

TEST_F(SessionTest, RefusesRedirectsThatGoRound) {
  tiny_server_t server;
  // The URL is taken before start(), so the port is already settled when the server object is
  // made.
  std::string self = server.url("/a");
  server.respond = [&](const std::string &, const std::string &request) {
    // Asking for /a leads to /b, and anything else leads back to /a. The second search is for
    // requests that name the whole URL, where the path is followed by " RTSP".
    bool to_b = request.find(" /a ") != std::string::npos || request.find("/a RTSP") != std::string::npos;
    // One of them names only the path.
    return answer(request, "302 Moved", "Location: " + (to_b ? std::string("/b") : self) + "\r\n");
  };
  server.start();
  start(self);
  ASSERT_TRUE(pump([&] { return failed; }, 10));
  EXPECT_EQ(kind, rtsp_failure_t::redirects);
  EXPECT_EQ(reason, "redirected too many times (RTSP 3xx): the redirects go round, or past 5 locations");
  // The second answer points back to /a, which was already visited, so the session stops there. It
  // does not use up the 5 locations first.
  EXPECT_EQ(server.seen().size(), 2U);
}

TEST_F(SessionTest, RestartsOverTcpWhenNothingComesOverUdp) {
  // Both schemes are tried because a Digest login depends on a nonce from the camera, while a
  // Basic login can simply be sent again on the new connection.
  for (bool digest : {false, true}) {
    SCOPED_TRACE(digest ? "digest" : "basic");
    std::vector<std::string> args = {"--udp-blackhole", "--user", "u", "--pass", "p"};
    if (digest)
      args.push_back("--digest");
    std::string url = camera(args);
    ASSERT_FALSE(url.empty());
    rtsp_options_t options;
    options.user = "u";
    options.pass = "p";
    played = 0;
    packets[0] = 0;
    start(url, options);
    ASSERT_TRUE(pump([&] { return played > 0 || failed; }, 10));
    ASSERT_FALSE(playing.tcp);
    // Here running out of time is the success: the session plays over UDP, yet no packet comes in
    // 1.5 s.
    EXPECT_FALSE(pump([&] { return packets[0] > 0; }, 1.5));
    // The UDP handlers go before the restart; the playing callback attaches the new connection by
    // itself.
    detach();
    rtsp_session_restart_tcp(session.get());
    // played is left as it was, so the second playing callback brings it to 2.
    ASSERT_TRUE(pump([&] { return played > 1 || failed; }, 10));
    ASSERT_FALSE(failed) << reason;
    EXPECT_TRUE(playing.tcp);
    EXPECT_TRUE(pump([&] { return packets[0] > 20; }, 8));
    // The SDP is asked for once (after the challenge); the new connection
    // logs in at most once more, when the camera's nonce was the old
    // connection's.
    EXPECT_LE(requests("login=refused"), digest ? 1 : 0);
    EXPECT_EQ(requests(" DESCRIBE "), 2);
    EXPECT_EQ(requests(" PLAY /cam/ authorization=yes status=200"), 2);
    detach();
    session.reset();
    cam.signal(SIGKILL);
    cam.wait_exit(5);
  }
}

TEST_F(SessionTest, TakesTcpAfter461AndReadsInterleavedMediaAmidJunk) {
  tiny_server_t server;
  server.respond = [](const std::string &method, const std::string &request) {
    // The options leave tcp false, so the first SETUP asks for UDP and is refused; the second one,
    // for RTP/AVP/TCP, gets the plain answer.
    if (method == "SETUP" && request.find("RTP/AVP/TCP") == std::string::npos)
      return answer(request, "461 Unsupported Transport");
    return plain_answers(method, request, "77;timeout=60");
  };
  server.stream = [](int fd) {
    std::string bytes;
    std::string rtp(200, 'v');
    // Version 2 in the first byte and payload type 96 in the second are all that count() looks at;
    // the rest is filler.
    rtp[0] = static_cast<char>(0x80);
    rtp[1] = 96;
    std::string report(8, 'r');
    report[0] = static_cast<char>(0x80);
    report[1] = static_cast<char>(200);
    // 300 packets, with a report at i = 0, 10, ... 290, which makes 30. The junk, the stray answer
    // and the foreign channel come at other intervals, so they fall next to each other in varying
    // combinations.
    for (int i = 0; i < 300; i++) {
      bytes += frame(0, rtp);
      if (i % 10 == 0)
        bytes += frame(1, report);
      if (i % 7 == 0)
        bytes += "junk\r\n";
      // An answer numbered 999 belongs to no request of the session and must not disturb it.
      if (i % 50 == 0)
        bytes += "RTSP/1.0 200 OK\r\nCSeq: 999\r\n\r\n";
      // The length 6 is given because the text holds a zero byte, at which a plain C string would
      // end: the dollar sign, channel 9, a length of 2 and two bytes of payload.
      if (i % 60 == 0)
        bytes += std::string("$\x09\x00\x02zz", 6); // a channel not set up
    }
    (void)!write(fd, bytes.data(), bytes.size());
  };
  server.start();
  start(server.url());
  ASSERT_TRUE(pump([&] { return packets[0] >= 300 || failed; }, 10));
  EXPECT_FALSE(failed) << reason;
  EXPECT_TRUE(playing.tcp);
  // Waits a little longer, so that packets invented out of the junk would show as a count above
  // 300.
  pump([] { return false; }, 0.2);
  EXPECT_EQ(packets[0].load(), 300);
  EXPECT_EQ(rtcp[0].load(), 30);
  EXPECT_EQ(not_rtp.load(), 0);
  // The switch to TCP repeats only SETUP; the description is not asked for again.
  EXPECT_EQ(server.seen(), (std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "SETUP", "PLAY"}));
}

struct channels_case_t {
  const char *name;
  // RTCP goes on the next channel up, so 254 is the highest value that still fits in a byte.
  int rtp_channel;      // the camera's choice in its answer to SETUP
  int metadata_channel; // a track not set up (-1: none)
};

TEST_F(SessionTest, ReadsMediaOnTheChannelsTheCameraChoseAndSkipsTracksNotSetUp) {
  const std::vector<channels_case_t> cases = {
      {"a metadata track on channel 4", 0, 4},
      {"channels 200-201", 200, -1},
      {"channels 254-255", 254, -1},
      {"channels 128-129, metadata on 130", 128, 130},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    tiny_server_t server;
    const std::string chosen = std::to_string(c.rtp_channel) + "-" + std::to_string(c.rtp_channel + 1);
    server.respond = [&](const std::string &method, const std::string &request) {
      std::string text = plain_answers(method, request, "8;timeout=60");
      // The session asks for 0-1 for its only track and plain_answers echoes that. Skipping the 12
      // characters of "interleaved=", the 3 of "0-1" are replaced, giving for example
      // interleaved=200-201.
      size_t at = text.find("interleaved=0-1");
      if (method == "SETUP" && at != std::string::npos)
        text.replace(at + 12, 3, chosen);
      return text;
    };
    server.stream = [&](int fd) {
      std::string rtp(200, 'v');
      rtp[0] = static_cast<char>(0x80);
      rtp[1] = 96;
      std::string report(8, 'r');
      report[0] = static_cast<char>(0x80);
      report[1] = static_cast<char>(200);
      // Metadata whose payload holds what looks like frames of the media.
      std::string metadata = std::string("\x80\x6b", 2) + "<tt:Frame/>$" + static_cast<char>(c.rtp_channel) +
                             std::string("\x00\x0c", 2) + rtp.substr(0, 12) + "$" +
                             static_cast<char>(c.rtp_channel + 1) + std::string("\x03\x00", 2) + "</tt>";
      std::string bytes;
      for (int i = 0; i < 300; i++) {
        bytes += frame(c.rtp_channel, rtp);
        if (i % 10 == 0)
          bytes += frame(c.rtp_channel + 1, report);
        // A reader that skipped the unknown channel by hunting for the next dollar sign would be
        // caught here. The first false frame claims 12 bytes and holds a valid RTP header, so it
        // would be counted as a packet; the second claims 0x0300, or 768 bytes, more than the
        // metadata has left, and would swallow real frames after it.
        if (c.metadata_channel >= 0 && i % 2 == 0)
          bytes += frame(c.metadata_channel, metadata);
      }
      (void)!write(fd, bytes.data(), bytes.size());
    };
    server.start();
    rtsp_options_t options;
    options.tcp = true;
    failed = false;
    played = 0;
    packets[0] = rtcp[0] = not_rtp = 0;
    start(server.url(), options);
    ASSERT_TRUE(pump([&] { return packets[0] >= 300 || failed; }, 10)) << packets[0];
    EXPECT_FALSE(failed) << reason;
    ASSERT_EQ(playing.streams.size(), 1U);
    // The channel the session reports must be the one in the camera's answer, since attach() sorts
    // the media by it.
    EXPECT_EQ(playing.streams[0].rtp_channel, c.rtp_channel);
    pump([] { return false; }, 0.2);
    // Exact counts, so a frame lost and a frame made up out of the metadata both fail.
    EXPECT_EQ(packets[0].load(), 300);
    EXPECT_EQ(rtcp[0].load(), 30);
    EXPECT_EQ(not_rtp.load(), 0);
    detach();
    session.reset();
  }
}

struct redirect_case_t {
  const char *name;
  bool elsewhere;    // to another port than the URL's
  bool user_in_url;  // the credentials in the URL, not the options
  std::string login; // what the camera asks for before the redirect ("": nothing)
};

TEST_F(SessionTest, SendsTheCredentialsOnlyToTheHostAndPortOfTheUrl) {
  const std::vector<redirect_case_t> cases = {
      {"to another port", true, false, ""},
      {"to another port, credentials in the URL", true, true, ""},
      {"to another port from a camera that asks for Digest", true, false,
       "Digest realm=\"cam\", nonce=\"n1\""},
      {"to another path of the same camera", false, false, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Where the redirect goes: asks for Basic, and plays once logged in.
    tiny_server_t other;
    // Used by both servers, so that /b asks for the same login whether the redirect stays on the
    // camera or leaves it.
    auto basic = [](const std::string &method, const std::string &request) {
      if (request.find("Authorization: Basic ") == std::string::npos)
        return answer(request, "401 Unauthorized", "WWW-Authenticate: Basic realm=\"x\"\r\n");
      return plain_answers(method, request, "9");
    };
    other.respond = basic;
    other.start();
    tiny_server_t camera_server;
    camera_server.respond = [&](const std::string &method, const std::string &request) {
      // /b is tested first: when the redirect stays on this server, a later branch would answer
      // its DESCRIBE with another redirect.
      if (request.find("/b RTSP/1.0") != std::string::npos)
        return basic(method, request);
      // In the Digest case the session has already logged in here before it is redirected, so the
      // test also covers credentials that were in use.
      if (!c.login.empty() && request.find("Authorization: ") == std::string::npos)
        return answer(request, "401 Unauthorized", "WWW-Authenticate: " + c.login + "\r\n");
      if (method == "DESCRIBE")
        return answer(request, "302 Moved",
                      "Location: " + (c.elsewhere ? other.url("/b") : camera_server.url("/b")) + "\r\n");
      return plain_answers(method, request, "9");
    };
    camera_server.start();
    rtsp_options_t options;
    std::string url = camera_server.url("/a");
    if (c.user_in_url) {
      url = "rtsp://u:secret@" + url.substr(7);
    } else {
      options.user = "u";
      options.pass = "secret";
    }
    failed = false;
    played = 0;
    notes.clear();
    // The description is enough, as the login to the target has been decided by then; nothing is
    // set up.
    start(url, options, false);
    ASSERT_TRUE(pump([&] { return described || failed; }, 10));
    tiny_server_t &target = c.elsewhere ? other : camera_server;
    // Counts requests for /b that carried the Basic login, on whichever server the redirect leads
    // to.
    int logins = 0;
    for (const auto &request : target.seen_requests())
      if (request.find("/b RTSP/1.0") != std::string::npos &&
          request.find("Authorization: Basic ") != std::string::npos)
        logins++;
    // Elsewhere, the target's challenge has to go unanswered: the session fails with a login
    // error, sends no Basic header and notes why. On the same host and port the login is sent and
    // nothing is noted.
    if (c.elsewhere) {
      EXPECT_TRUE(failed);
      EXPECT_EQ(kind, rtsp_failure_t::login);
      EXPECT_EQ(logins, 0);
      EXPECT_EQ(notes, std::vector<std::string>{
                           "redirected to another host (127.0.0.1:" + std::to_string(other.port) +
                           "): followed without the camera's credentials"});
    } else {
      EXPECT_FALSE(failed) << reason;
      EXPECT_TRUE(described);
      EXPECT_GE(logins, 1);
      EXPECT_TRUE(notes.empty());
    }
    // The next case waits for described or failed, so a true value left over would end its wait at
    // once.
    described = false;
    session.reset();
  }
}

TEST_F(SessionTest, AStatusLineWithoutAThreeDigitCodeIsNoAnswer) {
  // The first number is too large for 64 bits, so converting it would overflow. The second begins
  // with a valid 200 and would pass if only three digits were read.
  for (const char *status : {"99999999999999999999 Big", "2000 OK"}) {
    SCOPED_TRACE(status);
    tiny_server_t server;
    server.respond = [&](const std::string &method, const std::string &request) {
      return method == "DESCRIBE" ? answer(request, status) : plain_answers(method, request, "1");
    };
    server.start();
    failed = false;
    start(server.url());
    ASSERT_TRUE(pump([&] { return failed; }, 5));
    EXPECT_EQ(kind, rtsp_failure_t::protocol);
    EXPECT_EQ(reason,
              "the camera's answer is not RTSP as expected: a status line without a three-digit code");
    session.reset();
  }
}

struct oversized_case_t {
  const char *name;
  // Each text numbers itself CSeq 2, since DESCRIBE follows OPTIONS as the second request;
  // otherwise it could be passed over as an answer to something else.
  std::string describe_answer; // sent as it is, the connection kept open
};

TEST_F(SessionTest, CutsOffAnswersPastTheLimit) {
  const std::vector<oversized_case_t> cases = {
      {"a huge SDP", "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 100000000\r\n\r\nv=0\r\n"},
      {"an endless header line", "RTSP/1.0 200 OK\r\nCSeq: 2\r\nX-Padding: " + std::string(200000, 'a')},
      {"endless headers", "RTSP/1.0 200 OK\r\nCSeq: 2\r\n" +
                              [] {
                                // Each line is short, so only a limit on the headers together can
                                // stop this. The 20000 lines come to 288890 bytes.
                                std::string lines;
                                for (int i = 0; i < 20000; i++)
                                  lines += "X-Line: " + std::to_string(i) + "\r\n";
                                return lines;
                              }()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    tiny_server_t server;
    server.respond = [&](const std::string &method, const std::string &request) {
      return method == "DESCRIBE" ? c.describe_answer : plain_answers(method, request, "1");
    };
    server.start();
    failed = false;
    start(server.url());
    ASSERT_TRUE(pump([&] { return failed; }, 5));
    // The kind tells a cut from a timeout. The huge SDP sends just 5 bytes of the 100000000 it
    // announces, so it must be refused on the announced length without waiting for the rest.
    EXPECT_EQ(kind, rtsp_failure_t::protocol);
    EXPECT_NE(reason.find("cut off"), std::string::npos) << reason;
    session.reset();
  }
}

TEST_F(SessionTest, ASessionTheCameraForgotIsSaid) {
  // Over TCP the answer to the keep-alive comes through the receive loop.
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    tiny_server_t server;
    server.respond = [](const std::string &method, const std::string &request) {
      // The other requests succeed, so the session plays and learns of the loss only from its
      // keep-alive. With a timeout of 2 s, half of which is the interval, that comes about 1 s in,
      // well inside the 6 s waited for.
      if (method == "GET_PARAMETER")
        return answer(request, "454 Session Not Found");
      return plain_answers(method, request, "5;timeout=2");
    };
    server.start();
    rtsp_options_t options;
    options.tcp = tcp;
    failed = false;
    played = 0;
    start(server.url(), options);
    ASSERT_TRUE(pump([&] { return failed; }, 6));
    EXPECT_EQ(kind, rtsp_failure_t::session_gone);
    EXPECT_EQ(reason, "session not found (RTSP 454): the camera has forgotten the session");
    // Shows that the session did play first, so the failure is not one of the set-up.
    EXPECT_EQ(played, 1);
    EXPECT_EQ(playing.tcp, tcp);
    EXPECT_EQ(server.seen().back(), "GET_PARAMETER");
    detach();
    session.reset();
  }
}

TEST_F(SessionTest, EndsWhenTheCameraHangsUp) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    tiny_server_t server;
    server.respond = [](const std::string &method, const std::string &request) {
      return plain_answers(method, request, "3");
    };
    // Closes both directions of the connection. Over TCP the receive loop sees the end and passes
    // it on through closed and deliver(); over UDP the session watches the connection itself. Both
    // must give the same reason, through ended and not failed.
    server.stream = [](int fd) { shutdown(fd, SHUT_RDWR); };
    server.start();
    rtsp_options_t options;
    options.tcp = tcp;
    ended.clear();
    played = 0;
    start(server.url(), options);
    ASSERT_TRUE(pump([&] { return !ended.empty() || failed; }, 5));
    EXPECT_FALSE(failed) << reason;
    EXPECT_EQ(played, 1);
    EXPECT_EQ(ended, "connection closed by the camera");
    detach();
    session.reset();
  }
}

TEST_F(SessionTest, TeardownIsWaitedForAWhileOnly) {
  tiny_server_t server;
  server.respond = [](const std::string &method, const std::string &request) {
    // An empty string from respond means that no answer is sent.
    return method == "TEARDOWN" ? std::string() : plain_answers(method, request, "4");
  };
  server.start();
  start(server.url());
  ASSERT_TRUE(pump([&] { return played > 0 || failed; }, 5));
  detach();
  gint64 stopped = g_get_monotonic_time();
  // The wait for the answer goes on inside the main context after this call, so the test has to
  // keep pumping for the connection to close.
  rtsp_session_stop(std::move(session));
  // The camera never answers: the connection closes after the wait.
  ASSERT_TRUE(pump([&] { return server.hangups > 0; }, 5));
  // The lower limit of 1.5 s shows that the session did wait for an answer, the upper one of 3 s
  // that it gave up.
  EXPECT_GE(server.hangup_at - stopped, G_USEC_PER_SEC * 3 / 2);
  EXPECT_LE(server.hangup_at - stopped, G_USEC_PER_SEC * 3);
  EXPECT_EQ(server.seen().back(), "TEARDOWN");
}

std::string md5(const std::string &text) {
  // The length -1 takes the text up to its end. The result is copied into the returned string
  // before g_autofree frees the buffer.
  g_autofree gchar *sum = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.c_str(), -1);
  return sum;
}

// A field of a Digest header: name="value" or name=value.
std::string digest_field(const std::string &header, const std::string &name) {
  // The space in front keeps a name from matching the tail of a longer one, as "nonce" would
  // within "cnonce". It also means the header passed in must have a space before its first field.
  size_t at = header.find(" " + name + "=");
  if (at == std::string::npos)
    return "";
  // Steps over the space, the name and the equals sign: for " nc=00000001" it lands on the first
  // zero.
  at += name.size() + 2;
  if (header[at] == '"')
    return header.substr(at + 1, header.find('"', at + 1) - at - 1);
  // A bare value ends at a comma or the end of the line. For the last field of the header neither
  // is found, and substr then takes all that is left.
  return header.substr(at, header.find_first_of(",\r", at) - at);
}

TEST_F(SessionTest, LogsInWithADigestThatAsksForQop) {
  // As some cameras ask: qop="auth", an opaque value, MD5 named.
  tiny_server_t server;
  std::atomic<int> accepted{0};
  server.respond = [&](const std::string &method, const std::string &request) {
    size_t at = request.find("Authorization: Digest ");
    // OPTIONS is answered without a login, so it does not add to the accepted count.
    if (method == "OPTIONS")
      return plain_answers(method, request, "6");
    if (at == std::string::npos)
      return answer(request, "401 Unauthorized",
                    "WWW-Authenticate: Digest realm=\"cam\", nonce=\"abc123\", qop=\"auth\", opaque=\"op\", "
                    "algorithm=MD5\r\n");
    std::string header = request.substr(at + 14, request.find("\r\n", at) - at - 14);
    // The server works out the response by itself from the known user, realm and password. The
    // uri, count and cnonce are taken from the client's header, as only the client knows them.
    std::string ha1 = md5("u:cam:secret");
    std::string ha2 = md5(method + ":" + digest_field(header, "uri"));
    std::string expected = md5(ha1 + ":abc123:" + digest_field(header, "nc") + ":" +
                               digest_field(header, "cnonce") + ":auth:" + ha2);
    // The opaque value has to come back unchanged, and qop has to be named; a client that answered
    // in the older way, without qop, would not match.
    if (digest_field(header, "response") != expected || digest_field(header, "opaque") != "op" ||
        digest_field(header, "username") != "u" || digest_field(header, "qop") != "auth")
      return answer(request, "401 Unauthorized",
                    "WWW-Authenticate: Digest realm=\"cam\", nonce=\"abc123\"\r\n");
    accepted++;
    return plain_answers(method, request, "6");
  };
  server.start();
  rtsp_options_t options;
  options.user = "u";
  options.pass = "secret";
  start(server.url(), options);
  ASSERT_TRUE(pump([&] { return played > 0 || failed; }, 5));
  EXPECT_FALSE(failed) << reason;
  // DESCRIBE, SETUP and PLAY, each with its own count.
  EXPECT_EQ(accepted.load(), 3);
}

TEST_F(SessionTest, BindsItsPortsInTheCamerasAddressFamily) {
  // The argument makes the server listen on IPv6, as the addresses checked below show.
  tiny_server_t server(true);
  server.respond = [](const std::string &method, const std::string &request) {
    return plain_answers(method, request, "8");
  };
  server.start();
  start(server.url());
  ASSERT_TRUE(pump([&] { return played > 0 || failed; }, 5));
  ASSERT_FALSE(failed) << reason;
  ASSERT_EQ(playing.streams.size(), 1U);
  const rtsp_stream_t &stream = playing.streams[0];
  sockaddr_in6 rtp_address{};
  sockaddr_in6 rtcp_address{};
  // getsockname reads the buffer's size from len and writes the address's size back, so len is set
  // again before the second call.
  socklen_t len = sizeof rtp_address;
  ASSERT_EQ(getsockname(stream.rtp_fd, reinterpret_cast<sockaddr *>(&rtp_address), &len), 0);
  len = sizeof rtcp_address;
  ASSERT_EQ(getsockname(stream.rtcp_fd, reinterpret_cast<sockaddr *>(&rtcp_address), &len), 0);
  EXPECT_EQ(rtp_address.sin6_family, AF_INET6);
  EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&rtp_address.sin6_addr));
  // RTP takes an even port and RTCP the one after it, the pairing that the client_port range in
  // SETUP names.
  EXPECT_EQ(ntohs(rtp_address.sin6_port) % 2, 0);
  EXPECT_EQ(ntohs(rtcp_address.sin6_port), ntohs(rtp_address.sin6_port) + 1);
  // Reports go to the camera's RTCP port, over the same family.
  EXPECT_EQ(stream.server_rtcp.ss_family, AF_INET6);
  // The port is the second of the 40000-40001 that plain_answers gives; the address has to come
  // from the connection, since the answer names none.
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6 *>(&stream.server_rtcp)->sin6_port), 40001);
}

TEST_F(SessionTest, ACameraThatNeverAnswersTimesOut) {
  tiny_server_t server;
  server.respond = [](const std::string &method, const std::string &request) {
    // OPTIONS is answered, so the connection works and it is DESCRIBE that goes without an answer.
    return method == "OPTIONS" ? plain_answers(method, request, "1") : std::string();
  };
  server.start();
  rtsp_options_t options;
  options.answer_timeout = 1;
  gint64 started = g_get_monotonic_time();
  start(server.url(), options);
  ASSERT_TRUE(pump([&] { return failed; }, 5));
  EXPECT_EQ(kind, rtsp_failure_t::timeout);
  EXPECT_EQ(reason, "timed out: no answer in 1 s");
  EXPECT_GE(g_get_monotonic_time() - started, G_USEC_PER_SEC);
  // The request that went unanswered is not sent a second time.
  EXPECT_EQ(server.seen(), (std::vector<std::string>{"OPTIONS", "DESCRIBE"}));
}

// An answer belongs to the request of its CSeq: one numbered for another
// request, or not numbered at all, is no answer to DESCRIBE (it could be a
// late answer to an earlier request), so the description still waits.
TEST_F(SessionTest, AnAnswerIsTakenOnlyForTheRequestItNumbers) {
  const struct {
    const char *name;
    // Returns the status line and headers without the closing blank line; the server below adds
    // the content headers and a valid SDP. Only the numbering is wrong, so nothing else can
    // explain a refusal.
    std::function<std::string(const std::string &request)> describe_answer;
  } cases[] = {
      {"OPTIONS' number", [](const std::string &) { return "RTSP/1.0 200 OK\r\nCSeq: 1\r\n"; }},
      {"a number never used", [](const std::string &) { return "RTSP/1.0 200 OK\r\nCSeq: 77\r\n"; }},
      {"no number", [](const std::string &) { return "RTSP/1.0 200 OK\r\n"; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    failed = false;
    described = false;
    tiny_server_t server;
    server.respond = [&c](const std::string &method, const std::string &request) {
      if (method != "DESCRIBE")
        return plain_answers(method, request, "1");
      return c.describe_answer(request) +
             "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(strlen(TINY_SDP)) +
             "\r\n\r\n" + TINY_SDP;
    };
    server.start();
    rtsp_options_t options;
    // Each case has to run into this limit, so it is kept short.
    options.answer_timeout = 1;
    start(server.url(), options, false);
    ASSERT_TRUE(pump([&] { return failed || described; }, 5));
    EXPECT_FALSE(described);
    EXPECT_EQ(kind, rtsp_failure_t::timeout);
    session.reset();
  }
}

TEST_F(SessionTest, SaysWhyItCannotConnect) {
  refused_port_t refused;
  ASSERT_GT(refused.port, 0);
  start("rtsp://127.0.0.1:" + std::to_string(refused.port) + "/x");
  ASSERT_TRUE(pump([&] { return failed; }, 5));
  EXPECT_EQ(kind, rtsp_failure_t::connect);
  EXPECT_EQ(reason, "connection refused by 127.0.0.1:" + std::to_string(refused.port));
  // Cleared before the second start, so that the check right after it can tell whether the failure
  // is reported too early.
  failed = false;
  start("http://127.0.0.1/x");
  EXPECT_FALSE(failed); // said from the main loop, once the caller holds the session
  ASSERT_TRUE(pump([&] { return failed; }, 5));
  EXPECT_EQ(kind, rtsp_failure_t::location);
  EXPECT_EQ(reason, "not an rtsp:// location");
}

// VLC's own RTSP server, from a file of H.264 and AAC that FFmpeg makes.
// It serves RTP over UDP only (interleaved TCP it answers with 461).
TEST_F(SessionTest, PlaysFromVlc) {
  if (!file_exists("/usr/bin/cvlc"))
    GTEST_SKIP() << "VLC (vlc-bin) is not installed";
  // When the tests run as root, VLC is started below as user 65534, who must be able to enter this
  // directory and read the file made in it.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  std::string media = dir + "/media.ts";
  // Three seconds of test picture and tone. At 25 frames a second, a key frame every 25 frames
  // gives one each second.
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
                         "3",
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
  // The port was held only to learn a free number; it has to be let go before VLC can listen on
  // it.
  free_port.release();
  // Looping keeps the 3 s file playing for as long as the test needs to connect and count.
  std::vector<std::string> argv = {"/usr/bin/cvlc", "-q",     "--loop",
                                   media,           "--sout", "#rtp{sdp=rtsp://127.0.0.1:" + port + "/x}",
                                   "--sout-keep"};
  // VLC refuses to run as root.
  if (geteuid() == 0)
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  child_t vlc;
  spawn(vlc, argv, dir, "vlc");
  {
    const bool tcp = false;
    rtsp_options_t options;
    for (auto &n : packets)
      n = 0;
    played = 0;
    failed = false;
    // VLC listens a moment after it starts.
    ASSERT_TRUE(wait_for(
        [&] {
          // A try made before VLC listens fails at once, so failed is cleared and a new session
          // replaces the last one until one plays or the 15 s are over.
          failed = false;
          start("rtsp://127.0.0.1:" + port + "/x", options);
          pump([&] { return played > 0 || failed; }, 5);
          return played > 0;
        },
        15))
        << reason << "\n"
        << vlc.err();
    ASSERT_EQ(playing.streams.size(), 2U);
    EXPECT_EQ(playing.tcp, tcp);
    EXPECT_TRUE(pump([&] { return packets[0] > 20 && packets[1] > 10; }, 8))
        << packets[0] << " video, " << packets[1] << " audio";
    EXPECT_EQ(not_rtp.load(), 0);
    detach();
    rtsp_session_stop(std::move(session));
    // Gives the TEARDOWN time to go out before VLC is killed.
    pump([] { return false; }, 0.3);
  }
  vlc.signal(SIGKILL);
  vlc.wait_exit(5);
}

} // namespace
