// A camera that cannot be probed, as the person running the service sees it
// and as the camera sees it: one line per camera and reason, a wrong password
// tried once per probe period, and a camera that comes back relayed within
// seconds.
#include <gio/gio.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "e2e.h"
#include "tiny_server.h"

namespace {

using ProbeFailureTest = E2E;

const std::string USER = "viewer";
const std::string RIGHT_PASS = "Ri9ht-Pa55-q7";
const std::string WRONG_PASS = "Wr0ng-Pa55-k3";

// The line the service logs when a camera's probe fails for a new reason.
std::string failure_line(const std::string &name, const std::string &shown_url, const std::string &reason,
                         const std::string &when) {
  return "camera " + name + ": " + shown_url + ": " + reason + "; trying again " + when + "\n";
}

std::string answers_again_line(const std::string &name, const std::string &url) {
  return "camera " + name + ": " + url + " answers again\n";
}

// Lines of text that contain every one of the parts.
std::vector<std::string> lines_with(const std::string &text, const std::vector<std::string> &parts) {
  std::vector<std::string> found;
  g_auto(GStrv) lines = g_strsplit(text.c_str(), "\n", -1);
  for (gchar **l = lines; *l != nullptr; l++) {
    std::string line = *l;
    if (std::all_of(parts.begin(), parts.end(),
                    [&](const std::string &part) { return line.find(part) != std::string::npos; }))
      found.push_back(line);
  }
  return found;
}

// Times (seconds since the camera started) of the logins the test camera
// refused, whatever the request, as --log-requests reports them.
std::vector<double> refused_logins(const child_t &cam) {
  std::vector<double> times;
  for (const auto &line : lines_with(cam.err(), {" authorization=yes ", " login=refused"})) {
    size_t at = line.find(" t=");
    if (at != std::string::npos)
      times.push_back(g_ascii_strtod(line.c_str() + at + 3, nullptr));
  }
  return times;
}

double seconds_since(gint64 start) {
  return static_cast<double>(g_get_monotonic_time() - start) / G_USEC_PER_SEC;
}

// Why host is no use as a name that fails to resolve here ("" when it fails
// within seconds, as the reserved .invalid names should).
std::string resolves_or_hangs(const std::string &host, double seconds) {
  struct lookup_t {
    bool done = false;
    GError *error = nullptr;
    GList *addresses = nullptr;
  };
  auto lookup = std::make_unique<lookup_t>();
  g_autoptr(GMainContext) context = g_main_context_new();
  g_main_context_push_thread_default(context);
  g_autoptr(GResolver) resolver = g_resolver_get_default();
  g_autoptr(GCancellable) cancellable = g_cancellable_new();
  g_resolver_lookup_by_name_async(
      resolver, host.c_str(), cancellable,
      [](GObject *source, GAsyncResult *result, gpointer data) {
        auto *l = static_cast<lookup_t *>(data);
        l->addresses = g_resolver_lookup_by_name_finish(G_RESOLVER(source), result, &l->error);
        l->done = true;
      },
      lookup.get());
  auto step = [&] {
    while (g_main_context_iteration(context, FALSE)) {
    }
    return lookup->done;
  };
  bool answered = wait_for(step, seconds);
  if (!answered) {
    // The callback still comes, cancelled; the lookup's thread may go on.
    g_cancellable_cancel(cancellable);
    while (!lookup->done)
      g_main_context_iteration(context, TRUE);
  }
  g_main_context_pop_thread_default(context);
  std::string why;
  if (!answered)
    why = host + " does not fail to resolve within " + std::to_string(static_cast<int>(seconds)) + " s";
  else if (lookup->addresses != nullptr)
    why = host + " resolves on this machine";
  g_resolver_free_addresses(lookup->addresses);
  g_clear_error(&lookup->error);
  return why;
}

// An RTSP server of a few lines that sends its clients round in circles:
// every request is answered "302 Found" with a Location on the server itself
// (/loop); under /describe only DESCRIBE is, with a Location on the same
// path, and OPTIONS is answered 200 OK.
struct redirect_loop_t {
  int fd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> requests{0};
  std::thread thread;

  redirect_loop_t() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
      return;
    port = ntohs(addr.sin_port);
    thread = std::thread([this] { run(); });
  }
  ~redirect_loop_t() {
    stop = true;
    if (thread.joinable())
      thread.join();
    close(fd);
  }
  redirect_loop_t(const redirect_loop_t &) = delete;
  redirect_loop_t &operator=(const redirect_loop_t &) = delete;

  std::string answer(const std::string &request) {
    requests++;
    std::string line = request.substr(0, request.find("\r\n"));
    std::string method = line.substr(0, line.find(' '));
    std::string uri = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    std::string cseq = "0";
    size_t at = request.find("CSeq:");
    if (at != std::string::npos) {
      size_t start = request.find_first_not_of(' ', at + 5);
      cseq = request.substr(start, request.find("\r\n", start) - start);
    }
    bool describe_only = uri.find("/describe") != std::string::npos;
    if (describe_only && method == "OPTIONS")
      return "RTSP/1.0 200 OK\r\nCSeq: " + cseq +
             "\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n";
    std::string location = describe_only ? uri : "rtsp://127.0.0.1:" + std::to_string(port) + "/loop";
    return "RTSP/1.0 302 Found\r\nCSeq: " + cseq + "\r\nLocation: " + location +
           "\r\nContent-Length: 0\r\n\r\n";
  }

  void run() {
    std::vector<pollfd> fds = {{fd, POLLIN, 0}};
    std::vector<std::string> pending = {""};
    while (!stop) {
      if (poll(fds.data(), fds.size(), 100) <= 0)
        continue;
      for (size_t i = fds.size(); i-- > 1;) {
        if (fds[i].revents == 0)
          continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<long>(i));
          pending.erase(pending.begin() + static_cast<long>(i));
          continue;
        }
        pending[i].append(buf, static_cast<size_t>(n));
        size_t end = 0;
        while ((end = pending[i].find("\r\n\r\n")) != std::string::npos) {
          std::string reply = answer(pending[i].substr(0, end));
          pending[i].erase(0, end + 4);
          if (write(fds[i].fd, reply.data(), reply.size()) < 0)
            break;
        }
      }
      if ((fds[0].revents & POLLIN) != 0) {
        int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          fds.push_back({client, POLLIN, 0});
          pending.emplace_back();
        }
      }
    }
    for (size_t i = 1; i < fds.size(); i++)
      close(fds[i].fd);
  }
};

// One camera of the service per reason a probe fails.
struct failure_case_t {
  std::string name;
  std::string keys;      // the camera's group: url and credentials
  std::string shown_url; // the url as the log shows it, password masked
  std::string reason;
  std::string when;
  // A debug line of the service that each failed attempt of this camera
  // adds, and how many show that the camera has been tried again (and has
  // failed again) after its first failure.
  std::string attempt_line;
  int attempts;
};

TEST_F(ProbeFailureTest, EachFailureIsToldOnceWithItsReason) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--user", USER, "--log-requests"},
                                  {{"VIDSTOW_TESTCAM_PASS", RIGHT_PASS}});
  ASSERT_FALSE(url.empty()) << cam.err();
  const std::string cam_port = url_port(url);
  refused_port_t refusing;
  const int closed = refusing.port;
  ASSERT_GT(closed, 0);
  const std::string refused_url = "rtsp://127.0.0.1:" + std::to_string(closed) + "/cam";
  const std::string wrong_path_url = "rtsp://127.0.0.1:" + cam_port + "/nope";
  redirect_loop_t redirects;
  ASSERT_GT(redirects.port, 0);
  const std::string loop_url = "rtsp://127.0.0.1:" + std::to_string(redirects.port) + "/cam";
  const std::string describe_loop_url = "rtsp://127.0.0.1:" + std::to_string(redirects.port) + "/describe";
  const std::string redirected =
      "redirected too many times (RTSP 3xx): the redirects go round, or past 5 locations";
  const std::string login = "auth=1\nuser=" + USER + "\npass=";
  const std::string unauthorized = "wrong or missing credentials (RTSP 401 Unauthorized)";
  const std::string not_rtsp = "not an rtsp:// location";
  const std::string fast = "in a few seconds";
  const std::string slow = "every 20 s";
  // A refused login is tried again after the 20 s probe period, an address
  // that is not rtsp:// likewise; the others after a second. Each attempt
  // that reaches rtspsrc and fails logs "probe: ..."; "probing ... again"
  // starts an attempt, so three of them follow two failed attempts.
  std::vector<failure_case_t> cases = {
      {"wrongpass", "url=" + url + "\n" + login + WRONG_PASS + "\n", url, unauthorized, slow,
       "camera wrongpass: probe: Unauthorized", 2},
      {"nologin", "url=" + url + "\n", url, unauthorized, slow, "camera nologin: probe: Unauthorized", 2},
      {"closedport", "url=" + refused_url + "\n", refused_url,
       "connection refused by 127.0.0.1:" + std::to_string(closed), fast, "camera closedport: probing ", 3},
      {"unknownhost", "url=rtsp://camera.invalid/cam\n", "rtsp://camera.invalid/cam",
       "host not found: camera.invalid does not resolve", fast, "camera unknownhost: probing ", 3},
      {"wrongpath", "url=" + wrong_path_url + "\n" + login + RIGHT_PASS + "\n", wrong_path_url,
       "unknown path (RTSP 404 Not Found): check the path in the url", fast, "camera wrongpath: probing ", 3},
      {"web", "url=http://" + USER + ":" + RIGHT_PASS + "@127.0.0.1:" + cam_port + "/cam\n",
       "http://" + USER + ":***@127.0.0.1:" + cam_port + "/cam", not_rtsp, slow, "camera web: probing ", 1},
      {"malformed", "url=rtsp:///cam\n", "rtsp:///cam", not_rtsp, slow, "camera malformed: probing ", 1},
      {"redirectloop", "url=" + loop_url + "\n", loop_url, redirected, fast, "camera redirectloop: probing ",
       3},
      {"describeloop", "url=" + describe_loop_url + "\n", describe_loop_url, redirected, fast,
       "camera describeloop: probing ", 3},
  };
  // Resolving the name must fail at once here, or the row tells nothing.
  std::string skipped = resolves_or_hangs("camera.invalid", 3);
  if (!skipped.empty()) {
    std::printf("skipping the unknown host: %s\n", skipped.c_str());
    cases.erase(std::remove_if(cases.begin(), cases.end(),
                               [](const failure_case_t &c) { return c.name == "unknownhost"; }),
                cases.end());
  }
  std::string groups;
  for (const auto &c : cases)
    groups += "[" + c.name + "]\n" + c.keys;
  configure("target-duration=1\n", groups);
  start();

  for (const auto &c : cases) {
    const std::string line = failure_line(c.name, c.shown_url, c.reason, c.when);
    EXPECT_TRUE(wait_for([&] { return log().find(line) != std::string::npos; }, 10))
        << c.name << ": no line\n"
        << line;
  }
  for (const auto &c : cases)
    EXPECT_TRUE(wait_for([&] { return count_substr(log(), c.attempt_line) >= c.attempts; }, 30))
        << c.name << ": not tried again";
  for (const auto &c : cases)
    EXPECT_EQ(state_word(camdir(c.name)), "CONNECTING") << c.name;
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(5));
  EXPECT_EQ(service.exit_code(), 0);

  std::string all = log();
  for (const auto &c : cases) {
    const std::string line = failure_line(c.name, c.shown_url, c.reason, c.when);
    EXPECT_EQ(count_substr(all, line), 1) << c.name << ": " << line;
    // No other line of this camera's failures either.
    EXPECT_EQ(lines_with(all, {"camera " + c.name + ": ", "; trying again "}).size(), 1u) << c.name;
    EXPECT_EQ(all.find("camera " + c.name + ": " + c.shown_url + " answers again"), std::string::npos);
  }
  for (const auto &c : cases)
    all += read_file(camdir(c.name) + "/state");
  EXPECT_EQ(all.find(RIGHT_PASS), std::string::npos);
  EXPECT_EQ(all.find(WRONG_PASS), std::string::npos);
  // The test camera saw both kinds of refused DESCRIBE, and the wrong path.
  EXPECT_FALSE(refused_logins(cam).empty()) << cam.err();
  EXPECT_FALSE(lines_with(cam.err(), {" DESCRIBE /cam ", " authorization=no ", " status=401"}).empty());
  EXPECT_FALSE(lines_with(cam.err(), {" DESCRIBE /nope ", " status=404"}).empty());
  // A few requests per attempt, not thousands a second.
  EXPECT_GT(redirects.requests.load(), 4);
  EXPECT_LT(redirects.requests.load(), 1000);
}

// A camera that asks for the login at DESCRIBE, and one that answers
// DESCRIBE to anyone and asks for it at SETUP and PLAY: with a wrong
// password, each costs the camera one refused login per probe period, and
// the service says why once.
struct wrong_login_case_t {
  std::string name;
  std::vector<std::string> camera_args;
};

TEST_F(ProbeFailureTest, WrongPasswordCostsTheCameraOneLoginPer20s) {
  const std::vector<wrong_login_case_t> cases = {
      {"describe", {}},
      {"setup", {"--auth-setup-only"}},
  };
  std::vector<std::unique_ptr<child_t>> cams;
  std::vector<std::string> urls;
  std::string groups;
  for (const auto &c : cases) {
    std::vector<std::string> args = {"--user", USER, "--log-requests"};
    args.insert(args.end(), c.camera_args.begin(), c.camera_args.end());
    cams.push_back(std::make_unique<child_t>());
    urls.push_back(start_testcam(*cams.back(), dir, c.name, args, {{"VIDSTOW_TESTCAM_PASS", RIGHT_PASS}}));
    ASSERT_FALSE(urls.back().empty()) << c.name << ": " << cams.back()->err();
    groups.append("[").append(c.name).append("]\nurl=").append(urls.back());
    groups.append("\nauth=1\nuser=").append(USER).append("\npass=").append(WRONG_PASS).append("\n");
  }
  configure("", groups);
  start();
  for (size_t i = 0; i < cases.size(); i++)
    ASSERT_TRUE(wait_for([&] { return !refused_logins(*cams[i]).empty(); }, 10)) << cases[i].name << "\n"
                                                                                 << cams[i]->err();
  // Two probe periods and a second: the attempts at 0, 20 and 40 s. Logins
  // repeated within an attempt, or attempts every few seconds, end the wait
  // early.
  const double window = 41;
  gint64 first_seen = g_get_monotonic_time();
  wait_for(
      [&] {
        return seconds_since(first_seen) >= window ||
               std::any_of(cams.begin(), cams.end(),
                           [](const auto &cam) { return refused_logins(*cam).size() > 3; });
      },
      window + 1);
  const bool early = seconds_since(first_seen) < window;
  std::string all = log();
  for (size_t i = 0; i < cases.size(); i++) {
    const auto &c = cases[i];
    std::vector<double> times = refused_logins(*cams[i]);
    const double first = times.front();
    times.erase(std::remove_if(times.begin(), times.end(), [&](double t) { return t > first + window; }),
                times.end());
    // Logins less than 5 s apart belong to one attempt.
    int attempts = 1;
    double shortest_gap = window;
    double last_attempt = first;
    std::string at;
    for (size_t j = 0; j < times.size(); j++) {
      g_autofree gchar *offset = g_strdup_printf("%s+%.3f", j == 0 ? "" : ", ", times[j] - first);
      at += offset;
      if (j > 0) {
        shortest_gap = std::min(shortest_gap, times[j] - times[j - 1]);
        if (times[j] - times[j - 1] >= 5) {
          attempts++;
          last_attempt = times[j];
        }
      }
    }
    const double per_attempt = static_cast<double>(times.size()) / attempts;
    const double period = attempts > 1 ? (last_attempt - first) / (attempts - 1) : 20;
    std::printf(
        "refused logins of a wrong password, login asked at %s: %zu in %s%.0f s (at %s s): %d attempts "
        "%.1f s apart, %.1f logins each: about %.1f a minute\n",
        c.name.c_str(), times.size(), early ? "less than " : "", window, at.c_str(), attempts, period,
        per_attempt, per_attempt * 60 / period);
    EXPECT_GE(times.size(), 1u) << c.name;
    EXPECT_LE(times.size(), 3u) << c.name;
    EXPECT_GE(shortest_gap, 15.0) << c.name << ": more than one login per probe period\n" << cams[i]->err();
    const std::string line =
        failure_line(c.name, urls[i], "wrong or missing credentials (RTSP 401 Unauthorized)", "every 20 s");
    EXPECT_EQ(count_substr(all, line), 1) << c.name << "\n" << all;
    EXPECT_EQ(lines_with(all, {"camera " + c.name + ": ", "; trying again "}).size(), 1u) << c.name;
    EXPECT_EQ(all.find(answers_again_line(c.name, urls[i])), std::string::npos) << c.name;
    EXPECT_TRUE(playlist_segments(camdir(c.name) + "/playlist.m3u8").empty()) << c.name;
  }
  EXPECT_EQ(all.find("Could not write to resource"), std::string::npos) << all;
  EXPECT_EQ(state_word(camdir("describe")), "CONNECTING");
  EXPECT_EQ(all.find(WRONG_PASS), std::string::npos);
}

// A camera whose RTP over UDP never arrives (a firewall drops it): the
// session gives up on UDP a few seconds after PLAY and sets its streams up
// again over TCP, on a new connection that asks for the login again. With
// Basic or Digest credentials or without, the camera is relayed, the
// fall-back costs at most one more login, and no login of the right
// password is refused.
TEST_F(ProbeFailureTest, CameraWhoseUdpNeverArrivesIsRelayedOverTcp) {
  const struct {
    std::string name;
    std::vector<std::string> login;
  } cases[] = {{"basic", {"--user", USER}}, {"digest", {"--user", USER, "--digest"}}, {"open", {}}};
  std::vector<std::unique_ptr<child_t>> cams;
  std::string groups;
  for (const auto &c : cases) {
    std::vector<std::string> args = {"--udp-blackhole", "--log-requests"};
    args.insert(args.end(), c.login.begin(), c.login.end());
    cams.push_back(std::make_unique<child_t>());
    std::string url = start_testcam(*cams.back(), dir, c.name, args, {{"VIDSTOW_TESTCAM_PASS", RIGHT_PASS}});
    ASSERT_FALSE(url.empty()) << c.name << ": " << cams.back()->err();
    groups += "[" + c.name + "]\nurl=" + url + "\n";
    if (!c.login.empty())
      groups.append("auth=1\nuser=").append(USER).append("\npass=").append(RIGHT_PASS).append("\n");
  }
  configure("target-duration=1\n", groups);
  start();
  gint64 started = g_get_monotonic_time();
  for (size_t i = 0; i < std::size(cases); i++) {
    const std::string &name = cases[i].name;
    EXPECT_TRUE(wait_segments(name, 2, 30)) << name << ": " << state_word(camdir(name)) << "\n"
                                            << cams[i]->err();
    std::printf("camera %s, UDP dropped: second segment listed after %.1f s\n", name.c_str(),
                seconds_since(started));
    EXPECT_EQ(state_word(camdir(name)), "CONNECTED") << name;
    // One PLAY over UDP, then one over TCP.
    std::string requests = cams[i]->err();
    EXPECT_EQ(lines_with(requests, {" PLAY ", " status=200"}).size(), 2u) << name << "\n" << requests;
    // The login asked for at DESCRIBE, and at most once more on the new
    // connection.
    size_t challenges = lines_with(requests, {" status=401"}).size();
    EXPECT_LE(challenges, cases[i].login.empty() ? 0u : 2u) << name << "\n" << requests;
    EXPECT_TRUE(refused_logins(*cams[i]).empty()) << name << "\n" << requests;
  }
  EXPECT_NE(log().find("Retrying using a tcp connection"), std::string::npos);
}

TEST_F(ProbeFailureTest, CameraComingUpIsRelayedWithinSeconds) {
  refused_port_t refusing;
  const int port = refusing.port;
  ASSERT_GT(port, 0);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/cam";
  configure("target-duration=1\n", "[late]\nurl=" + url + "\n");
  start();
  const std::string refused = failure_line(
      "late", url, "connection refused by 127.0.0.1:" + std::to_string(port), "in a few seconds");
  ASSERT_TRUE(wait_for([&] { return log().find(refused) != std::string::npos; }, 10)) << log();
  gint64 refusing_since = g_get_monotonic_time();
  // Refusing for at least 5 s, and tried again meanwhile.
  ASSERT_TRUE(wait_for(
      [&] { return seconds_since(refusing_since) >= 5 && count_substr(log(), "camera late: probing ") >= 4; },
      10));
  EXPECT_EQ(state_word(camdir("late")), "CONNECTING");
  EXPECT_TRUE(playlist_segments(camdir("late") + "/playlist.m3u8").empty());

  child_t cam;
  refusing.release();
  ASSERT_TRUE(restart_testcam(cam, dir, "cam", std::to_string(port)));
  gint64 up = g_get_monotonic_time();
  EXPECT_TRUE(wait_state("late", "CONNECTED", 10)) << state_word(camdir("late"));
  double connected = seconds_since(up);
  ASSERT_TRUE(wait_segments("late", 1, 10)) << log();
  double segment = seconds_since(up);
  std::printf(
      "camera up after refusing for %.1f s: CONNECTED after %.2f s, first segment listed after %.2f s\n",
      static_cast<double>(up - refusing_since) / G_USEC_PER_SEC, connected, segment);
  EXPECT_LE(connected, 5.0);
  EXPECT_LE(segment, 8.0);
  std::string all = log();
  EXPECT_EQ(count_substr(all, refused), 1);
  EXPECT_EQ(count_substr(all, answers_again_line("late", url)), 1) << all;
}

// A camera that failed for a while, then answers: the service says so once,
// and relays it.
struct comeback_case_t {
  std::string name;
  std::vector<std::string> failing; // test camera arguments while it fails
  std::vector<std::string> fixed;   // and once it answers
  std::string keys;                 // credentials of the camera's group
  std::string reason;
  std::string when;
  std::string failing_state = "CONNECTING"; // the state word once the failure is said
};

TEST_F(ProbeFailureTest, CameraAnsweringAgainIsToldAndRelayed) {
  const std::vector<comeback_case_t> cases = {
      {"moved",
       {"--path", "/elsewhere"},
       {},
       "",
       "unknown path (RTSP 404 Not Found): check the path in the url",
       "in a few seconds"},
      {"rekeyed",
       {"--user", USER, "--pass", WRONG_PASS},
       {"--user", USER, "--pass", RIGHT_PASS},
       "auth=1\nuser=" + USER + "\npass=" + RIGHT_PASS + "\n",
       "wrong or missing credentials (RTSP 401 Unauthorized)",
       "every 20 s"},
      // The login asked at SETUP: the probe gets its SDP all along, and the
      // camera answers again only once it is relayed.
      {"setup-rekeyed",
       {"--user", USER, "--pass", WRONG_PASS, "--auth-setup-only"},
       {"--user", USER, "--pass", RIGHT_PASS, "--auth-setup-only"},
       "auth=1\nuser=" + USER + "\npass=" + RIGHT_PASS + "\n",
       "wrong or missing credentials (RTSP 401 Unauthorized)",
       "every 20 s",
       "DICONNECTED"},
  };
  std::vector<std::unique_ptr<child_t>> cams;
  std::vector<std::string> urls;
  std::string groups;
  for (const auto &c : cases) {
    cams.push_back(std::make_unique<child_t>());
    std::string served = start_testcam(*cams.back(), dir, c.name + "-failing", c.failing);
    ASSERT_FALSE(served.empty()) << c.name << ": " << cams.back()->err();
    urls.push_back("rtsp://127.0.0.1:" + url_port(served) + "/cam");
    groups += "[" + c.name + "]\nurl=" + urls.back() + "\n" + c.keys;
  }
  configure("target-duration=1\n", groups);
  start();
  for (size_t i = 0; i < cases.size(); i++) {
    const auto &c = cases[i];
    ASSERT_TRUE(wait_for(
        [&] { return log().find(failure_line(c.name, urls[i], c.reason, c.when)) != std::string::npos; }, 10))
        << c.name << "\n"
        << log();
    EXPECT_EQ(state_word(camdir(c.name)), c.failing_state) << c.name;
  }
  for (size_t i = 0; i < cases.size(); i++) {
    cams[i]->signal(SIGTERM);
    ASSERT_TRUE(cams[i]->wait_exit(10)) << cases[i].name;
    ASSERT_TRUE(restart_testcam(*cams[i], dir, cases[i].name + "-fixed", url_port(urls[i]), cases[i].fixed))
        << cases[i].name;
  }
  // A refused login is tried again after the probe period.
  for (size_t i = 0; i < cases.size(); i++) {
    const auto &c = cases[i];
    EXPECT_TRUE(
        wait_for([&] { return log().find(answers_again_line(c.name, urls[i])) != std::string::npos; }, 25))
        << c.name;
    EXPECT_TRUE(wait_segments(c.name, 1, 10)) << c.name;
    EXPECT_TRUE(wait_state(c.name, "CONNECTED", 5)) << c.name;
  }
  std::string all = log();
  for (size_t i = 0; i < cases.size(); i++) {
    const auto &c = cases[i];
    EXPECT_EQ(count_substr(all, failure_line(c.name, urls[i], c.reason, c.when)), 1) << c.name;
    EXPECT_EQ(count_substr(all, answers_again_line(c.name, urls[i])), 1) << c.name;
  }
  EXPECT_EQ(all.find(RIGHT_PASS), std::string::npos);
}

// Whoever answers at the camera's address and sends the service elsewhere
// gets nothing of the camera's login there: the service goes without it,
// and says so once.
TEST_F(ProbeFailureTest, ARedirectToAnotherHostIsFollowedWithoutTheCredentials) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--user", USER, "--log-requests"},
                                  {{"VIDSTOW_TESTCAM_PASS", RIGHT_PASS}});
  ASSERT_FALSE(url.empty()) << cam.err();
  tiny_server_t front;
  front.respond = [&](const std::string &method, const std::string &request) {
    if (method == "OPTIONS")
      return answer(request, "200 OK", "Public: OPTIONS, DESCRIBE\r\n");
    return answer(request, "302 Moved", "Location: " + url + "\r\n");
  };
  front.start();
  configure("target-duration=1\n",
            "[moved]\nurl=" + front.url("/cam") + "\nauth=1\nuser=" + USER + "\npass=" + RIGHT_PASS + "\n");
  start();
  const std::string note = "[rtsp] redirected to another host (127.0.0.1:" + url_port(url) +
                           "): followed without the camera's credentials (camera moved)";
  EXPECT_TRUE(wait_for([&] { return log().find(note) != std::string::npos; }, 10)) << log();
  EXPECT_TRUE(wait_for(
      [&] {
        return !lines_with(cam.err(), {" DESCRIBE /cam ", " status=401"}).empty();
      },
      10))
      << cam.err();
  EXPECT_TRUE(lines_with(cam.err(), {" authorization=yes "}).empty()) << cam.err();
  EXPECT_EQ(count_substr(log(), note), 1);
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(5));
}
} // namespace
