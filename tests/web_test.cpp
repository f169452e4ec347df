// The built-in web server, end to end: the real service relays the test
// camera and curl asks it for every path it serves, every spelling it must
// refuse, ranges, HEAD, Basic authentication, and low-latency playlists
// whose parts and blocking reloads are checked against the files on disk.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <map>
#include <regex>

#include "e2e.h"

namespace {

struct reply_t {
  int status = 0;
  std::map<std::string, std::string> headers; // names in lower case
  std::string body;
  double seconds = 0;
  std::string header(const std::string &name) const {
    auto it = headers.find(name);
    return it != headers.end() ? it->second : "";
  }
};

// One request with curl: the path as written (no normalising), the method
// and any extra arguments.
reply_t http(const std::string &base, const std::string &path, const std::vector<std::string> &extra = {},
             const std::string &method = "GET") {
  reply_t reply;
  std::string scratch = make_tmpdir("http");
  std::vector<std::string> argv = {"/usr/bin/curl",
                                   "-s",
                                   "--path-as-is",
                                   "-m",
                                   "20",
                                   "-D",
                                   scratch + "/h",
                                   "-o",
                                   scratch + "/b",
                                   "-w",
                                   "%{http_code} %{time_total}"};
  if (method == "HEAD")
    argv.push_back("-I");
  else if (method != "GET")
    argv.insert(argv.end(), {"-X", method});
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(base + path);
  std::string out;
  run_command(argv, &out, 30);
  reply.status = atoi(out.c_str());
  size_t space = out.find(' ');
  if (space != std::string::npos)
    reply.seconds = g_ascii_strtod(out.c_str() + space + 1, nullptr);
  std::string head = read_file(scratch + "/h");
  g_auto(GStrv) lines = g_strsplit(head.c_str(), "\r\n", -1);
  for (gchar **l = lines; *l != nullptr; l++) {
    const char *colon = strchr(*l, ':');
    if (colon == nullptr)
      continue;
    std::string name(*l, static_cast<size_t>(colon - *l));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    g_autofree gchar *value = g_strdup(colon + 1);
    reply.headers[name] = g_strstrip(value);
  }
  if (file_exists(scratch + "/b"))
    reply.body = read_file(scratch + "/b");
  remove_tree(scratch);
  return reply;
}

// Sends request as it is on a new connection to port and returns all that
// comes back until the server closes it or seconds pass.
std::string raw_exchange(int port, const std::string &request, double seconds = 5) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
    char buffer[65536];
    while (g_get_monotonic_time() < end) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n == 0)
        break;
      if (n > 0)
        got.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return got;
}

// A connection to port on the loopback address; -1 when refused.
int connect_local(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A connection to port on the loopback address from the loopback address
// source; -1 when refused.
int connect_from(int port, const char *source) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The status of the answer that comes on fd within seconds; 0: none (the
// connection closed, or nothing came).
int status_on(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char head[16] = {};
  ssize_t n = recv(fd, head, sizeof head - 1, MSG_WAITALL);
  std::string status = n > 0 ? std::string(head, static_cast<size_t>(n)) : "";
  return status.rfind("HTTP/1.1 ", 0) == 0 ? atoi(status.c_str() + 9) : 0;
}

// One answer of several read back to back from a connection.
struct answer_t {
  int status = 0;
  std::string head;
  std::string body;
};

// Splits what came back on one connection into its answers, each body as
// long as its Content-Length (none after a HEAD: heads_only[i] is true for
// the i-th request); stops at anything it cannot read.
std::vector<answer_t> split_answers(const std::string &raw, const std::vector<bool> &heads_only) {
  std::vector<answer_t> answers;
  size_t at = 0;
  while (at < raw.size() && answers.size() < heads_only.size()) {
    size_t end = raw.find("\r\n\r\n", at);
    if (end == std::string::npos || raw.compare(at, 9, "HTTP/1.1 ") != 0)
      break;
    answer_t answer;
    answer.head = raw.substr(at, end + 4 - at);
    answer.status = atoi(answer.head.c_str() + 9);
    std::smatch m;
    size_t length = 0;
    if (std::regex_search(answer.head, m, std::regex("\r\nContent-Length: *([0-9]+)\r\n", std::regex::icase)))
      length = std::stoul(m[1]);
    at = end + 4;
    if (!heads_only[answers.size()]) {
      if (raw.size() - at < length)
        break;
      answer.body = raw.substr(at, length);
      at += length;
    }
    answers.push_back(answer);
  }
  return answers;
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// A part listed in a low-latency playlist.
struct listed_part_t {
  std::string uri;
  double duration = 0;
  bool independent = false;
};

// A segment of a low-latency playlist with the parts listed before it.
struct listed_segment_t {
  uint64_t msn = 0;
  std::string uri; // empty: the segment in progress
  double duration = 0;
  std::vector<listed_part_t> parts;
};

struct live_t {
  std::vector<listed_segment_t> segments; // the last one is the segment in progress (uri empty)
  std::string hint;                       // preload hint URI
  double part_target = 0;
};

live_t parse_live(const std::string &text) {
  live_t live;
  uint64_t msn = 0;
  listed_segment_t current;
  g_auto(GStrv) lines = g_strsplit(text.c_str(), "\n", -1);
  std::regex part_re("#EXT-X-PART:DURATION=([0-9.]+),URI=\"([^\"]+)\"(,INDEPENDENT=YES)?");
  std::regex hint_re("#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"([^\"]+)\"");
  for (gchar **l = lines; *l != nullptr; l++) {
    std::string line = *l;
    std::smatch m;
    if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) {
      msn = std::stoull(line.substr(22));
    } else if (line.rfind("#EXT-X-PART-INF:PART-TARGET=", 0) == 0) {
      live.part_target = g_ascii_strtod(line.c_str() + 28, nullptr);
    } else if (std::regex_match(line, m, part_re)) {
      current.parts.push_back({m[2], g_ascii_strtod(m[1].str().c_str(), nullptr), m[3].matched});
    } else if (std::regex_match(line, m, hint_re)) {
      live.hint = m[1];
    } else if (line.rfind("#EXTINF:", 0) == 0) {
      current.duration = g_ascii_strtod(line.c_str() + 8, nullptr);
    } else if (!line.empty() && line[0] != '#') {
      current.uri = line;
      current.msn = msn++;
      live.segments.push_back(current);
      current = listed_segment_t();
    }
  }
  current.msn = msn;
  live.segments.push_back(current);
  return live;
}

// A service with one camera (target-duration=1) and its web server.
struct WebTest : E2E {
  child_t cam;
  std::string cam_url;
  std::string base_url;
  int port = 0;

  void start_web(const std::string &extra_generic = "", const std::string &cameras = "",
                 const std::vector<std::string> &cam_args = {}) {
    std::vector<std::string> args = {"--gop", "1"};
    args.insert(args.end(), cam_args.begin(), cam_args.end());
    std::string url = start_testcam(cam, dir, "cam", args);
    ASSERT_FALSE(url.empty()) << cam.err();
    cam_url = url;
    port = free_port();
    ASSERT_GT(port, 0);
    base_url = "http://127.0.0.1:" + std::to_string(port);
    configure("target-duration=1\nmax-files=6\nhttp-listen=127.0.0.1:" + std::to_string(port) + "\n" +
                  extra_generic,
              "[cam]\nurl=" + url + "\n" + cameras);
    start();
    ASSERT_TRUE(wait_state("cam", "CONNECTED", 15)) << log();
  }

  // The latest low-latency playlist once it lists n complete segments with
  // their parts.
  live_t live_with_parts(size_t n) {
    live_t live;
    wait_for(
        [&] {
          live = parse_live(http(base_url, "/cam/live.m3u8").body);
          size_t with_parts = 0;
          for (const auto &segment : live.segments)
            with_parts += !segment.uri.empty() && !segment.parts.empty() ? 1 : 0;
          return with_parts >= n;
        },
        20);
    return live;
  }
};

// Every path, with its type and caching; the playlist and segment files
// exactly as on disk; CORS on every answer.
TEST_F(WebTest, ServesEveryPathWithItsTypeAndCaching) {
  start_web();
  ASSERT_TRUE(wait_segments("cam", 2, 20));
  std::vector<std::string> listed = playlist_segments(camdir("cam") + "/playlist.m3u8");

  struct {
    std::string path;
    std::string type;
    std::string cache;
    std::string contains;
  } const cases[] = {
      {"/", "text/html", "no-cache", "live.m3u8"},
      {"/hls.min.js", "text/javascript", "max-age", "Hls"},
      {"/metrics", "text/plain", "no-cache", "vidstow_camera_state"},
      {"/api/cameras", "application/json", "no-cache", "\"name\":\"cam\""},
      {"/cam/playlist.m3u8", "application/vnd.apple.mpegurl", "no-cache", "#EXTINF"},
      {"/cam/live.m3u8", "application/vnd.apple.mpegurl", "no-cache", "#EXT-X-PART-INF:PART-TARGET=0.200"},
      {"/cam/" + listed.front(), "video/mp2t", "immutable", ""},
  };
  for (const auto &c : cases) {
    reply_t r = http(base_url, c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.header("content-type").rfind(c.type, 0), 0u) << c.path << ": " << r.header("content-type");
    EXPECT_NE(r.header("cache-control").find(c.cache), std::string::npos) << c.path;
    EXPECT_EQ(r.header("access-control-allow-origin"), "*") << c.path;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.path;
  }
  EXPECT_TRUE(http(base_url, "/cam/" + listed.front()).body ==
              read_file(camdir("cam") + "/" + listed.front()));
  // The playlist as the file is (unless a segment was added in between).
  wait_for(
      [&] {
        return http(base_url, "/cam/playlist.m3u8").body == read_file(camdir("cam") + "/playlist.m3u8");
      },
      5);
  EXPECT_EQ(http(base_url, "/cam/playlist.m3u8").body.substr(0, 40),
            read_file(camdir("cam") + "/playlist.m3u8").substr(0, 40));

  std::string api = http(base_url, "/api/cameras").body;
  for (const char *field :
       {"\"state\":\"CONNECTED\"", "\"codec\":\"h264\"", "\"width\":320", "\"height\":240",
        "\"frame_rate\":25.000", "\"audio\":null", "\"since\":", "\"segments\":", "\"bytes\":",
        "\"bitrate\":", "\"last_segment_time\":", "\"failures\":0", "\"last_failure\":null"})
    EXPECT_NE(api.find(field), std::string::npos) << field << " in " << api;
  // Keep-alive: two requests on one connection.
  std::string out;
  run_command({"/usr/bin/curl", "-s", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects}\n",
               base_url + "/metrics", base_url + "/api/cameras"},
              &out);
  EXPECT_EQ(out, "1\n0\n");
}

// Nothing but the names above, in any spelling: never another file of the
// camera directory, of basedir or beyond it.
TEST_F(WebTest, RefusesEverySpellingOutsideItsNames) {
  start_web();
  ASSERT_TRUE(wait_segments("cam", 1, 20));
  write_file(dir + "/secret", "secret\n");
  write_file(base + "/top.ts", "secret\n");
  const char *const refused[] = {
      "/cam/state",
      "/cam/.lock",
      "/cam/",
      "/cam",
      "/cam//playlist.m3u8",
      "/cam/../secret",
      "/cam/../../secret",
      "/../secret",
      "/../hls/cam/playlist.m3u8",
      "/%2e%2e/secret",
      "/cam/%2e%2e/%2e%2e/secret",
      "/cam/%2E%2E%2Fstate",
      "/%2e%2e%2fsecret",
      "/cam%2f..%2f..%2fsecret",
      "/cam/..%5c..%5csecret",
      "/cam\\..\\state",
      "/cam/playlist.m3u8%00",
      "/cam/playlist.m3u8%00.ts",
      "/cam%00/playlist.m3u8",
      "/%252e%252e/secret",
      "/cam/%252e%252e/state",
      "/cam/./state",
      "/./cam/state",
      "/top.ts",
      "/hls/cam/playlist.m3u8",
      "/cam/segment0.ts",
      "/cam/segment000000.ts",
      "/cam/segment00000.ts.bak",
      "/cam/part00000.00.ts",
      "/cam/part0.0.ts",
      "/cam/part00000.ts",
      "/nocam/playlist.m3u8",
      "/api",
      "/api/cameras/cam",
      "/metrics/x",
      "/index.html",
      "/cam/%0a",
      "/cam/playlist.m3u8/",
      "//etc/passwd",
      "/etc/passwd",
  };
  for (const char *path : refused) {
    reply_t r = http(base_url, path);
    EXPECT_TRUE(r.status == 404 || r.status == 400) << path << ": " << r.status;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << path;
    EXPECT_EQ(r.body.find("CONNECTED"), std::string::npos) << path;
  }
  // Escapes of plain letters name the same file, once decoded.
  EXPECT_EQ(http(base_url, "/%63am/playlist.m3u8").status, 200);
}

TEST_F(WebTest, AnswersOnlyGetHeadAndOptions) {
  start_web();
  for (const char *method : {"POST", "PUT", "DELETE", "PATCH", "TRACE", "PROPFIND"}) {
    for (const char *path : {"/", "/cam/playlist.m3u8", "/metrics", "/nothing"}) {
      reply_t r = http(base_url, path, {}, method);
      EXPECT_EQ(r.status, 405) << method << " " << path;
      EXPECT_EQ(r.header("allow"), "GET, HEAD, OPTIONS") << method << " " << path;
    }
  }
}

// A page of another origin asks before it sends a Range or a password: the
// preflight is answered (without a password) with what it may ask.
TEST_F(WebTest, AnswersCorsPreflight) {
  start_web("http-user=viewer\nhttp-pass=s3cret\nhttp-cors=https://cameras.example\n");
  for (const char *path : {"/", "/cam/live.m3u8", "/cam/segment00000.ts", "/metrics", "/api/cameras"}) {
    reply_t r = http(base_url, path,
                     {"-H", "Origin: https://cameras.example", "-H", "Access-Control-Request-Method: GET",
                      "-H", "Access-Control-Request-Headers: range, authorization"},
                     "OPTIONS");
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.header("access-control-allow-origin"), "https://cameras.example") << path;
    EXPECT_NE(r.header("access-control-allow-methods").find("GET"), std::string::npos) << path;
    EXPECT_NE(r.header("access-control-allow-headers").find("Range"), std::string::npos) << path;
    EXPECT_NE(r.header("access-control-allow-headers").find("Authorization"), std::string::npos) << path;
    EXPECT_FALSE(r.header("access-control-max-age").empty()) << path;
    EXPECT_TRUE(r.body.empty()) << path;
  }
}

// Segments and parts carry validators; a cache that has one already is
// answered 304 without a body.
TEST_F(WebTest, SegmentsAndPartsCanBeRevalidated) {
  start_web();
  live_with_parts(1);
  for (bool is_part : {false, true}) {
    // The newest complete segment, and its first part (parts are kept for
    // a few segments).
    std::string name;
    for (const auto &s : parse_live(http(base_url, "/cam/live.m3u8").body).segments)
      if (!s.uri.empty() && !s.parts.empty())
        name = is_part ? s.parts.front().uri : s.uri;
    ASSERT_FALSE(name.empty());
    std::string path = "/cam/" + name;
    reply_t first = http(base_url, path);
    ASSERT_EQ(first.status, 200) << path;
    std::string etag = first.header("etag");
    std::string modified = first.header("last-modified");
    EXPECT_EQ(etag.front(), '"') << path << " " << etag;
    EXPECT_FALSE(modified.empty()) << path;
    struct {
      std::vector<std::string> headers;
      int status;
    } const cases[] = {
        {{"-H", "If-None-Match: " + etag}, 304},
        {{"-H", "If-None-Match: \"other\", W/" + etag}, 304},
        {{"-H", "If-Modified-Since: " + modified}, 304},
        {{"-H", "If-None-Match: \"other\""}, 200},
        {{"-H", "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT"}, 200},
        {{"-H", "If-None-Match: \"other\"", "-H", "If-Modified-Since: " + modified}, 200},
    };
    for (const auto &c : cases) {
      for (const char *method : {"GET", "HEAD"}) {
        reply_t again = http(base_url, path, c.headers, method);
        EXPECT_EQ(again.status, c.status) << path << " " << method << " " << c.headers.back();
        EXPECT_EQ(again.header("etag"), etag) << path << " " << method << " " << c.headers.back();
        // (curl writes the head of a HEAD where the body would go.)
        if (strcmp(method, "GET") == 0) {
          EXPECT_TRUE(again.body == (c.status == 304 ? "" : first.body)) << path;
        }
      }
    }
  }
}

// A segment in byte ranges, and its head alone.
TEST_F(WebTest, ServesByteRangesAndHead) {
  start_web();
  ASSERT_TRUE(wait_segments("cam", 1, 20));
  std::string name = playlist_segments(camdir("cam") + "/playlist.m3u8").front();
  std::string file = read_file(camdir("cam") + "/" + name);
  ASSERT_GT(file.size(), 1000u);
  std::string path = "/cam/" + name;
  std::string size = std::to_string(file.size());

  reply_t head = http(base_url, path, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), size);
  EXPECT_EQ(head.header("accept-ranges"), "bytes");
  // The head alone: the answer ends with it.
  std::string raw = raw_exchange(port, "HEAD " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u) << raw;
  EXPECT_EQ(raw.find("\r\n\r\n"), raw.size() - 4) << raw.size();

  struct {
    std::string range;
    size_t from;
    size_t length;
  } const ranges[] = {
      {"0-187", 0, 188},
      {"188-375", 188, 188},
      {"-188", file.size() - 188, 188},
      {"1000-", 1000, file.size() - 1000},
      {"0-" + std::to_string(file.size() * 2), 0, file.size()},
  };
  for (const auto &r : ranges) {
    reply_t reply = http(base_url, path, {"-H", "Range: bytes=" + r.range});
    EXPECT_EQ(reply.status, 206) << r.range;
    EXPECT_TRUE(reply.body == file.substr(r.from, r.length)) << r.range;
    EXPECT_EQ(reply.header("content-range"),
              "bytes " + std::to_string(r.from) + "-" + std::to_string(r.from + r.length - 1) + "/" + size)
        << r.range;
  }
  reply_t beyond = http(base_url, path, {"-H", "Range: bytes=" + size + "-"});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("content-range"), "bytes */" + size);
  reply_t head_range = http(base_url, path, {"-H", "Range: bytes=0-99"}, "HEAD");
  EXPECT_EQ(head_range.status, 206);
  EXPECT_EQ(head_range.header("content-length"), "100");
  raw = raw_exchange(port, "HEAD " + path +
                               " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-99\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw.rfind("HTTP/1.1 206", 0), 0u) << raw;
  EXPECT_EQ(raw.find("\r\n\r\n"), raw.size() - 4) << raw.size();

  // Several ranges: one multipart answer, the same head for HEAD as for GET;
  // ranges that overlap are one.
  struct {
    std::string ranges;
    std::vector<std::pair<size_t, size_t>> parts; // from, length
  } const several[] = {
      {"0-99,200-299", {{0, 100}, {200, 100}}},
      {"-100,0-9", {{0, 10}, {file.size() - 100, 100}}},
      {"0-99,50-149,400-499", {{0, 150}, {400, 100}}},
  };
  for (const auto &c : several) {
    reply_t get = http(base_url, path, {"-H", "Range: bytes=" + c.ranges});
    reply_t only_head = http(base_url, path, {"-H", "Range: bytes=" + c.ranges}, "HEAD");
    EXPECT_EQ(get.status, 206) << c.ranges;
    EXPECT_EQ(only_head.status, 206) << c.ranges;
    EXPECT_EQ(get.header("content-type").rfind("multipart/byteranges; boundary=", 0), 0u) << c.ranges;
    EXPECT_EQ(only_head.header("content-type").rfind("multipart/byteranges; boundary=", 0), 0u) << c.ranges;
    EXPECT_EQ(only_head.header("content-length"), std::to_string(get.body.size())) << c.ranges;
    size_t at = 0;
    for (const auto &part : c.parts) {
      std::string range = "Content-Range: bytes " + std::to_string(part.first) + "-" +
                          std::to_string(part.first + part.second - 1) + "/" + size + "\r\n\r\n";
      at = get.body.find(range, at);
      ASSERT_NE(at, std::string::npos) << c.ranges << " " << range;
      at += range.size();
      EXPECT_TRUE(get.body.compare(at, part.second, file, part.first, part.second) == 0) << c.ranges;
    }
    EXPECT_EQ(get.body.find("Content-Range", at), std::string::npos) << c.ranges;
  }
}

size_t open_sockets(pid_t pid) {
  std::string out;
  run_command({"/bin/sh", "-c", "ls -l /proc/" + std::to_string(pid) + "/fd | grep -c socket:"}, &out);
  return static_cast<size_t>(atol(out.c_str()));
}

// Requests sent back to back in one write on one kept-alive connection
// (pipelined) are all answered, in order and byte for byte, whatever path
// each answer takes: whole segments, HEAD, a byte range, generated text.
TEST_F(WebTest, AnswersPipelinedRequestsInOrder) {
  start_web();
  ASSERT_TRUE(wait_segments("cam", 3, 20));
  std::vector<std::string> listed = playlist_segments(camdir("cam") + "/playlist.m3u8");
  const std::string a = listed[listed.size() - 1];
  const std::string b = listed[listed.size() - 2];
  std::string file_a = read_file(camdir("cam") + "/" + a);
  std::string file_b = read_file(camdir("cam") + "/" + b);
  ASSERT_GT(file_b.size(), 400u);
  struct {
    std::string method;
    std::string path;
    std::string extra; // header lines
    int status;
    std::string body; // expected exactly, unless check_body is false
    bool check_body;
  } const cases[] = {
      {"GET", "/cam/" + a, "", 200, file_a, true},
      {"GET", "/cam/" + b, "", 200, file_b, true},
      {"HEAD", "/cam/" + b, "", 200, "", true},
      {"GET", "/cam/" + b, "Range: bytes=188-375\r\n", 206, file_b.substr(188, 188), true},
      {"GET", "/api/cameras", "", 200, "", false},
      {"GET", "/cam/" + a, "", 200, file_a, true},
      {"GET", "/cam/" + b, "Connection: close\r\n", 200, file_b, true},
  };
  std::string requests;
  std::vector<bool> heads_only;
  for (const auto &c : cases) {
    requests += c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\n" + c.extra + "\r\n";
    heads_only.push_back(c.method == "HEAD");
  }
  // The server closes the connection after the last answer.
  std::string raw = raw_exchange(port, requests, 15);
  std::vector<answer_t> answers = split_answers(raw, heads_only);
  ASSERT_EQ(answers.size(), std::size(cases)) << raw.size() << " bytes back";
  for (size_t i = 0; i < answers.size(); i++) {
    const auto &c = cases[i];
    EXPECT_EQ(answers[i].status, c.status) << i << " " << c.path;
    if (c.check_body) {
      EXPECT_TRUE(answers[i].body == c.body)
          << i << " " << c.path << ": " << answers[i].body.size() << " bytes";
    }
  }
  EXPECT_NE(answers[2].head.find("Content-Length: " + std::to_string(file_b.size()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(answers[4].body.find("\"name\":\"cam\""), std::string::npos);
  EXPECT_NE(answers[0].head.find("Content-Type: video/mp2t\r\n"), std::string::npos);
  EXPECT_NE(answers[0].head.find("Cache-Control: public, max-age=300, immutable\r\n"), std::string::npos);
  size_t total = 0;
  for (const auto &answer : answers)
    total += answer.head.size() + answer.body.size();
  EXPECT_EQ(total, raw.size()); // nothing more

  // An HTTP/1.0 request gets its segment whole, and the connection closed.
  gint64 asked = g_get_monotonic_time();
  std::string old = raw_exchange(port, "GET /cam/" + a + " HTTP/1.0\r\n\r\n", 10);
  EXPECT_LT(g_get_monotonic_time() - asked, 5 * G_USEC_PER_SEC);
  size_t head = old.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_TRUE(old.substr(head + 4) == file_a) << old.size();
}

// A client that takes its segments slowly holds up no other; one that goes
// away in the middle of a segment is let go of.
TEST_F(WebTest, SlowOrVanishingClientsHoldUpNoOther) {
  start_web();
  ASSERT_TRUE(wait_segments("cam", 3, 20));
  std::vector<std::string> listed = playlist_segments(camdir("cam") + "/playlist.m3u8");
  const std::string name = listed.back();
  std::string file = read_file(camdir("cam") + "/" + name);
  size_t before = open_sockets(service.pid);
  // Segments asked at once and none read yet: more than the sockets hold
  // between them.
  const size_t asked = 1 + (8 << 20) / file.size();
  int slow = connect_local(port);
  ASSERT_GE(slow, 0);
  std::string many;
  for (size_t i = 0; i < asked; i++)
    many += "GET /cam/" + name + " HTTP/1.1\r\nHost: x\r\n" +
            (i + 1 == asked ? "Connection: close\r\n" : "") + "\r\n";
  ASSERT_EQ(send(slow, many.data(), many.size(), MSG_NOSIGNAL), static_cast<ssize_t>(many.size()));

  // One that reads a little of its segment and resets the connection.
  int gone = connect_local(port);
  ASSERT_GE(gone, 0);
  std::string one = "GET /cam/" + name + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(gone, one.data(), one.size(), MSG_NOSIGNAL), static_cast<ssize_t>(one.size()));
  char buffer[65536];
  ASSERT_GT(recv(gone, buffer, 1000, 0), 0);
  linger reset{1, 0};
  setsockopt(gone, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(gone);

  for (int i = 0; i < 5; i++) {
    reply_t r = http(base_url, "/cam/" + name);
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_TRUE(r.body == file) << i << ": " << r.body.size() << " bytes";
    EXPECT_LT(r.seconds, 2.0) << i;
  }

  // The slow client gets them all whole, then the connection closes.
  std::string raw;
  timeval tv{10, 0};
  setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    ssize_t n = recv(slow, buffer, sizeof buffer, 0);
    if (n <= 0)
      break;
    raw.append(buffer, static_cast<size_t>(n));
  }
  close(slow);
  std::vector<answer_t> answers = split_answers(raw, std::vector<bool>(asked, false));
  ASSERT_EQ(answers.size(), asked) << raw.size() << " bytes";
  for (const auto &answer : answers)
    EXPECT_TRUE(answer.status == 200 && answer.body == file) << answer.body.size() << " bytes";
  EXPECT_TRUE(wait_for([&] { return open_sockets(service.pid) <= before; }, 5))
      << before << " sockets before, " << open_sockets(service.pid) << " after";
}

// A client that stops taking its segments is let go of after the write
// timeout, the answer left unfinished; the server goes on.
TEST_F(WebTest, LetsGoOfAClientThatStopsTakingItsSegments) {
  start_web();
  ASSERT_TRUE(wait_segments("cam", 2, 20));
  const std::string name = playlist_segments(camdir("cam") + "/playlist.m3u8").back();
  std::string file = read_file(camdir("cam") + "/" + name);
  size_t before = open_sockets(service.pid);
  const size_t asked = 1 + (8 << 20) / file.size();
  int stalled = connect_local(port);
  ASSERT_GE(stalled, 0);
  std::string many;
  for (size_t i = 0; i < asked; i++)
    many += "GET /cam/" + name + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(stalled, many.data(), many.size(), MSG_NOSIGNAL), static_cast<ssize_t>(many.size()));
  gint64 start = g_get_monotonic_time();
  // Closed by the server: the socket's count comes back while the client
  // has read nothing.
  EXPECT_TRUE(wait_for([&] { return open_sockets(service.pid) <= before; }, 25));
  double waited = static_cast<double>(g_get_monotonic_time() - start) / G_USEC_PER_SEC;
  EXPECT_GT(waited, 10.0);
  std::string raw;
  timeval tv{5, 0};
  setsockopt(stalled, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buffer[65536];
  for (;;) {
    ssize_t n = recv(stalled, buffer, sizeof buffer, 0);
    if (n <= 0)
      break;
    raw.append(buffer, static_cast<size_t>(n));
  }
  close(stalled);
  EXPECT_LT(split_answers(raw, std::vector<bool>(asked, false)).size(), asked) << raw.size() << " bytes";
  // The segment asked has gone meanwhile: the newest one.
  const std::string newest = playlist_segments(camdir("cam") + "/playlist.m3u8").back();
  reply_t r = http(base_url, "/cam/" + newest);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == read_file(camdir("cam") + "/" + newest));
}

// Fetches the parts of every complete segment listed with parts, checks
// them (each at most a part target, the first independent, their durations
// adding up to the segment's) and that joined they are the segment file;
// returns how many segments were checked. The newest two only: the server
// keeps a few segments' parts, and a loaded machine fetches slowly.
int check_joined_parts(WebTest &t, const live_t &live) {
  int checked = 0;
  for (auto it = live.segments.rbegin(); it != live.segments.rend() && checked < 2; ++it) {
    const listed_segment_t &segment = *it;
    if (segment.uri.empty() || segment.parts.empty())
      continue;
    // Every part of the segment with one curl (one connection), quickly.
    std::string scratch = make_tmpdir("parts");
    std::vector<std::string> argv = {
        "/usr/bin/curl", "-s", "-m", "20", "-w", "%{http_code} %{content_type}\n"};
    for (size_t i = 0; i < segment.parts.size(); i++)
      argv.insert(argv.end(),
                  {"-o", scratch + "/" + std::to_string(i), t.base_url + "/cam/" + segment.parts[i].uri});
    std::string out;
    run_command(argv, &out, 30);
    g_auto(GStrv) lines = g_strsplit(out.c_str(), "\n", -1);
    std::string joined;
    double total = 0;
    for (size_t i = 0; i < segment.parts.size(); i++) {
      const listed_part_t &part = segment.parts[i];
      std::string line = i < g_strv_length(lines) ? lines[i] : "";
      EXPECT_EQ(line, "200 video/mp2t") << part.uri;
      joined += read_file(scratch + "/" + std::to_string(i));
      total += part.duration;
      EXPECT_LE(part.duration, live.part_target + 0.0011) << part.uri;
      EXPECT_EQ(part.independent, i == 0) << part.uri; // one key frame a segment (--gop 1)
    }
    remove_tree(scratch);
    EXPECT_GE(segment.parts.size(), 4u) << segment.uri;
    EXPECT_NEAR(total, segment.duration, 0.03) << segment.uri;
    std::string file = read_file(t.camdir("cam") + "/" + segment.uri);
    EXPECT_EQ(joined.size(), file.size()) << segment.uri;
    EXPECT_TRUE(joined == file) << segment.uri;
    checked++;
  }
  return checked;
}

// Every complete segment listed with parts: the parts, fetched and joined,
// are the segment file byte for byte (audio and video); the first is
// independent, each lasts at most the part target, and together as long as
// the segment.
TEST_F(WebTest, PartsConcatenateToTheSegment) {
  start_web("", "", {"--audio", "aac-generic"});
  live_t live = live_with_parts(3);
  EXPECT_DOUBLE_EQ(live.part_target, 0.2);
  EXPECT_EQ(check_joined_parts(*this, live), 2);
  // A part of the segment in progress is already served; ffprobe reads it.
  ASSERT_TRUE(wait_for(
      [&] {
        live = parse_live(http(base_url, "/cam/live.m3u8").body);
        return !live.segments.back().parts.empty();
      },
      5));
  const listed_segment_t &open = live.segments.back();
  reply_t first = http(base_url, "/cam/" + open.parts.front().uri);
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.header("cache-control").find("immutable"), std::string::npos);
  write_file(dir + "/part.ts", first.body);
  std::map<std::string, long> packets = probe_packets(dir + "/part.ts");
  EXPECT_GT(packets["h264"], 0);
  EXPECT_GT(packets["aac"], 0);
}

// The same across a hole in the media (the camera pauses for 3 s, its
// session up) and with B-frames: the segment after the hole follows a
// discontinuity, and every part joins into its segment.
TEST_F(WebTest, PartsJoinAcrossAHoleAndWithBFrames) {
  start_web("", "", {"--bframes", "2", "--pause-at", "3", "--pause-for", "3"});
  live_t live;
  std::string text;
  ASSERT_TRUE(wait_for(
      [&] {
        text = http(base_url, "/cam/live.m3u8").body;
        live = parse_live(text);
        // The session's first mark and the hole's, listed or gone by.
        size_t at = text.rfind("#EXT-X-DISCONTINUITY\n");
        size_t seq = text.find("#EXT-X-DISCONTINUITY-SEQUENCE:");
        long gone = seq != std::string::npos ? atol(text.c_str() + seq + 30) : 0;
        return at != std::string::npos && count_substr(text, "#EXT-X-DISCONTINUITY\n") + gone >= 2 &&
               count_substr(text.substr(at), "#EXTINF") >= 2;
      },
      30))
      << text;
  EXPECT_EQ(check_joined_parts(*this, live), 2) << text;
}

// A blocking reload for the part to come is answered once it exists (and
// not before), with a playlist that lists it; so is one for the next
// segment; one too far ahead is refused at once.
TEST_F(WebTest, BlockingReloadIsAnsweredWhenThePartAppears) {
  start_web();
  live_t live = live_with_parts(1);
  ASSERT_FALSE(live.hint.empty());
  // The second part of the next segment: at least a part target away.
  uint64_t msn = live.segments.back().msn + 1;
  reply_t r = http(base_url, "/cam/live.m3u8?_HLS_msn=" + std::to_string(msn) + "&_HLS_part=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_GT(r.seconds, 0.15); // it waited
  EXPECT_LT(r.seconds, 4.0);
  // Answered as the part came: it is the latest one listed.
  live_t after = parse_live(r.body);
  const listed_segment_t &open = after.segments.back();
  EXPECT_EQ(open.msn, msn) << r.body;
  EXPECT_EQ(open.parts.size(), 2u) << r.body;
  EXPECT_TRUE(open.uri.empty());
  if (open.parts.size() == 2) {
    std::string second = open.parts[1].uri; // partNNNNN.1.ts
    EXPECT_EQ(after.hint, second.substr(0, second.size() - 5) + ".2.ts") << r.body;
  }

  // The hinted part itself, asked for before it exists, comes when it does.
  live = parse_live(http(base_url, "/cam/live.m3u8").body);
  reply_t part = http(base_url, "/cam/" + live.hint);
  EXPECT_EQ(part.status, 200) << live.hint;
  EXPECT_GT(part.body.size(), 188u);

  // The next segment, whole.
  live = parse_live(http(base_url, "/cam/live.m3u8").body);
  uint64_t following = live.segments.back().msn;
  reply_t whole = http(base_url, "/cam/live.m3u8?_HLS_msn=" + std::to_string(following));
  EXPECT_EQ(whole.status, 200);
  bool has = false;
  for (const auto &segment : parse_live(whole.body).segments)
    has = has || (segment.msn == following && !segment.uri.empty());
  EXPECT_TRUE(has) << whole.body;

  // Already there: at once.
  reply_t old = http(base_url, "/cam/live.m3u8?_HLS_msn=" + std::to_string(following) + "&_HLS_part=0");
  EXPECT_EQ(old.status, 200);
  EXPECT_LT(old.seconds, 0.1);

  // Too far ahead, or malformed: 400 at once.
  live = parse_live(http(base_url, "/cam/live.m3u8").body);
  uint64_t now = live.segments.back().msn;
  for (const std::string &bad : std::vector<std::string>{
           // (with a segment's margin: the edge may move while curl starts)
           "_HLS_msn=" + std::to_string(now + 3), "_HLS_msn=" + std::to_string(now + 1) + "&_HLS_part=40",
           "_HLS_part=1", "_HLS_msn=x", "_HLS_msn=-1", "_HLS_msn=1&_HLS_part=y"}) {
    reply_t refused = http(base_url, "/cam/live.m3u8?" + bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_LT(refused.seconds, 0.5) << bad;
  }
}

// One address may have only so many requests waiting at once.
TEST_F(WebTest, CapsWaitingRequestsPerClient) {
  start_web();
  live_t live = live_with_parts(1);
  uint64_t msn = live.segments.back().msn + 1; // the next segment: about a second away
  std::string request = "GET /cam/live.m3u8?_HLS_msn=" + std::to_string(msn) +
                        " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Twenty requests at once, each on a connection of its own.
  std::vector<int> fds;
  for (int i = 0; i < 20; i++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  int ok = 0;
  int refused = 0;
  for (int fd : fds) {
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char head[16] = {};
    ssize_t n = recv(fd, head, sizeof head - 1, MSG_WAITALL);
    std::string status = n > 0 ? std::string(head, static_cast<size_t>(n)) : "";
    ok += status.rfind("HTTP/1.1 200", 0) == 0 ? 1 : 0;
    refused += status.rfind("HTTP/1.1 429", 0) == 0 ? 1 : 0;
    close(fd);
  }
  EXPECT_EQ(ok, 16); // as many as may wait
  EXPECT_EQ(refused, 4);
}

// Connections closed by their clients are let go of (none held open), and
// one address may hold 64 at once: only those still open count, and one
// past the limit is answered 503.
TEST_F(WebTest, LetsGoOfConnectionsAndLimitsThem) {
  start_web();
  size_t before = open_sockets(service.pid);
  for (int i = 0; i < 40; i++)
    ASSERT_EQ(http(base_url, "/metrics").status, 200) << i;
  EXPECT_TRUE(wait_for([&] { return open_sockets(service.pid) <= before + 2; }, 5))
      << before << " sockets before, " << open_sockets(service.pid) << " after";
  // Back to back, each on a connection of its own that the server closes.
  for (int i = 0; i < 100; i++) {
    std::string raw = raw_exchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u) << i << ": " << raw.substr(0, 40);
  }

  std::vector<int> fds;
  for (int i = 0; i < 70; i++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    fds.push_back(fd);
  }
  // The ones past the limit are answered 503 and closed; the others answer.
  std::map<int, int> answered;
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int fd : fds) {
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    answered[status_on(fd, 5)]++;
  }
  EXPECT_EQ(answered[200], 64);
  EXPECT_EQ(answered[503], 6);
  for (int fd : fds)
    close(fd);
  EXPECT_TRUE(wait_for([&] { return open_sockets(service.pid) <= before + 2; }, 5));
  EXPECT_EQ(http(base_url, "/metrics").status, 200);
}

// Behind a trusted reverse proxy every viewer comes from the proxy's
// address: X-Forwarded-For names the client, the limits of one address
// apply to it, and the proxy's own connections are not limited by address.
// Only the proxy's entry is believed: what a client wrote before it, or
// sends from an address not trusted, counts for nothing.
TEST_F(WebTest, LimitsTheClientBehindATrustedProxy) {
  start_web("http-trusted-proxies=192.0.2.0/24, 127.0.0.1\n");
  std::vector<int> fds;
  for (int i = 0; i < 70; i++) {
    int fd = connect_local(port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  int answered = 0;
  for (int fd : fds) {
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    answered += status_on(fd, 5) == 200 ? 1 : 0;
    close(fd);
  }
  EXPECT_EQ(answered, 70);

  struct {
    const char *name;
    const char *source;                  // the peer's address
    std::string (*forwarded)(int index); // X-Forwarded-For of the index-th request
    int refused;                         // of 20 waiting at once (16 may wait per client)
  } const cases[] = {
      {"a client each", "127.0.0.1", [](int i) { return "198.51.100." + std::to_string(i + 1); }, 0},
      {"one client, through two trusted proxies", "127.0.0.1",
       [](int i) { return "198.51.100.7, 192.0.2." + std::to_string(i + 1); }, 4},
      {"one client writing its own entries", "127.0.0.1",
       [](int i) { return "198.51.100." + std::to_string(i + 1) + ", 198.51.100.99"; }, 4},
      {"a peer not trusted", "127.0.0.2", [](int i) { return "198.51.100." + std::to_string(i + 1); }, 4},
      {"an entry that is no address", "127.0.0.1",
       [](int i) { return "x" + std::to_string(i) + ", unknown"; }, 4},
  };
  for (const auto &c : cases) {
    std::map<int, int> statuses;
    // On a busy machine the next segment may come before the twenty wait:
    // every one is then answered at once, and the case is tried again.
    for (int attempt = 0; attempt < 3; attempt++) {
      live_t live = live_with_parts(1);
      uint64_t msn = live.segments.back().msn + 1; // the next segment: about a second away
      fds.clear();
      for (int i = 0; i < 20; i++) {
        int fd = connect_from(port, c.source);
        ASSERT_GE(fd, 0) << c.name;
        std::string request = "GET /cam/live.m3u8?_HLS_msn=" + std::to_string(msn) +
                              " HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + c.forwarded(i) +
                              "\r\nConnection: close\r\n\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
      }
      statuses.clear();
      for (int fd : fds) {
        statuses[status_on(fd, 10)]++;
        close(fd);
      }
      if (c.refused == 0 || statuses[200] != 20)
        break;
    }
    EXPECT_EQ(statuses[429], c.refused) << c.name;
    EXPECT_EQ(statuses[200], 20 - c.refused) << c.name;
  }
}

// A request head too large is refused; a client that sends its head too
// slowly is let go of (its connection closed), and the server goes on.
TEST_F(WebTest, RefusesLargeHeadsAndSlowClients) {
  start_web();
  std::string big =
      raw_exchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') +
                             "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(big.rfind("HTTP/1.1 431", 0), 0u) << big.substr(0, 100);
  std::string huge = raw_exchange(
      port, "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200000, 'a') + "\r\n\r\n");
  EXPECT_EQ(huge.find("200 OK"), std::string::npos);

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  const std::string partial = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
  gint64 start = g_get_monotonic_time();
  timeval tv{25, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buffer[64];
  ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  double waited = static_cast<double>(g_get_monotonic_time() - start) / G_USEC_PER_SEC;
  close(fd);
  EXPECT_LE(n, 0); // closed, nothing answered
  EXPECT_GT(waited, 10.0);
  EXPECT_LT(waited, 20.0);
  EXPECT_EQ(http(base_url, "/metrics").status, 200);
}

// With http-user and http-pass, every path but /metrics asks for them; the
// origin allowed is http-cors's.
TEST_F(WebTest, BasicAuthenticationGuardsAllButMetrics) {
  start_web("http-user=viewer\nhttp-pass=s3cret\nhttp-cors=https://cameras.example\n"
            "http-trusted-proxies=127.0.0.1\n");
  ASSERT_TRUE(wait_segments("cam", 1, 20));
  int client = 0;
  for (const char *path : {"/", "/hls.min.js", "/api/cameras", "/cam/playlist.m3u8", "/cam/live.m3u8"}) {
    // A client of its own for each path: three wrong passwords each.
    std::vector<std::string> from = {"-H", "X-Forwarded-For: 198.51.100." + std::to_string(++client)};
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.end(), from.begin(), from.end());
      return args;
    };
    reply_t none = http(base_url, path, from);
    EXPECT_EQ(none.status, 401) << path;
    EXPECT_NE(none.header("www-authenticate").find("Basic"), std::string::npos) << path;
    EXPECT_EQ(http(base_url, path, with({"-u", "viewer:wrong"})).status, 401) << path;
    EXPECT_EQ(http(base_url, path, with({"-u", "viewer:s3cret1"})).status, 401) << path;
    EXPECT_EQ(http(base_url, path, with({"-u", "viewe:s3cret"})).status, 401) << path;
    reply_t ok = http(base_url, path, with({"-u", "viewer:s3cret"}));
    EXPECT_EQ(ok.status, 200) << path;
    EXPECT_EQ(ok.header("access-control-allow-origin"), "https://cameras.example") << path;
  }
  EXPECT_EQ(http(base_url, "/metrics").status, 200);
}

// Guessing passwords: an address that fails a few times within a minute is
// answered 429 (with Retry-After) whatever it sends, even the password,
// said once in the log; other addresses, and /metrics, go on.
TEST_F(WebTest, SlowsDownGuessedPasswords) {
  start_web("http-user=viewer\nhttp-pass=s3cret\nhttp-trusted-proxies=127.0.0.1\n");
  const std::vector<std::string> guesser = {"-H", "X-Forwarded-For: 198.51.100.66"};
  auto as_guesser = [&](const std::string &credentials) {
    std::vector<std::string> args = {"-u", credentials};
    args.insert(args.end(), guesser.begin(), guesser.end());
    return http(base_url, "/api/cameras", args);
  };
  int failed = 0;
  reply_t r;
  for (int i = 0; i < 30; i++) {
    r = as_guesser("viewer:guess" + std::to_string(i));
    if (r.status != 401)
      break;
    failed++;
  }
  EXPECT_GE(failed, 3);
  EXPECT_LE(failed, 10);
  EXPECT_EQ(r.status, 429);
  long retry = atol(r.header("retry-after").c_str());
  EXPECT_GT(retry, 0);
  EXPECT_LE(retry, 60);
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(as_guesser("viewer:again" + std::to_string(i)).status, 429);
  EXPECT_EQ(as_guesser("viewer:s3cret").status, 429);
  EXPECT_EQ(
      http(base_url, "/api/cameras", {"-u", "viewer:s3cret", "-H", "X-Forwarded-For: 198.51.100.67"}).status,
      200);
  EXPECT_EQ(http(base_url, "/metrics", guesser).status, 200);
  std::string said = log();
  size_t first = said.find("failed logins from 198.51.100.66");
  EXPECT_NE(first, std::string::npos) << said;
  EXPECT_EQ(said.find("failed logins from 198.51.100.66", first + 1), std::string::npos);
}

// A camera directory that is a link anyone may have planted (in a basedir
// every user may write), and links planted in a camera directory under the
// names served, are never followed.
TEST_F(WebTest, NeverThroughASymlink) {
  std::string elsewhere = dir + "/elsewhere";
  ASSERT_EQ(g_mkdir(elsewhere.c_str(), 0755), 0);
  write_file(elsewhere + "/playlist.m3u8",
             "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.000,\nsegment00000.ts\n");
  write_file(elsewhere + "/segment00000.ts", "secret");
  ASSERT_EQ(chmod(base.c_str(), 0777), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (base + "/linked").c_str()), 0);
  start_web("", "[linked]\nurl=rtsp://127.0.0.1:9/none\n");
  ASSERT_TRUE(wait_segments("cam", 1, 20));
  ASSERT_EQ(symlink((elsewhere + "/segment00000.ts").c_str(), (camdir("cam") + "/segment99999.ts").c_str()),
            0);
  for (const char *path : {"/linked/playlist.m3u8", "/linked/segment00000.ts", "/cam/segment99999.ts"}) {
    reply_t r = http(base_url, path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << path;
  }
}

// A camera directory spread to another disk by a link the operator made
// (owned by root or by the service's user, in a basedir only they may
// write) is served, its live files and its recordings; the same link is not
// followed once basedir is writable by others or the link is another
// user's. A link inside the camera directory is never followed.
TEST_F(WebTest, ServesACameraDirectoryThroughTheOperatorsLink) {
  std::string disk = dir + "/disk2";
  ASSERT_EQ(g_mkdir_with_parents((disk + "/cam").c_str(), 0755), 0);
  ASSERT_EQ(symlink((disk + "/cam").c_str(), camdir("cam").c_str()), 0);
  start_web();
  ASSERT_TRUE(wait_segments("cam", 2, 20)) << log();
  write_file(dir + "/outside.ts", "secret");
  ASSERT_EQ(symlink((dir + "/outside.ts").c_str(), (disk + "/cam/segment99999.ts").c_str()), 0);

  const struct {
    const char *situation;
    mode_t base_mode;
    uid_t link_owner;
    int status;
  } cases[] = {
      {"the operator's link", 0755, geteuid(), 200},
      {"basedir writable by others", 0777, geteuid(), 404},
      {"another user's link", 0755, 65534, 404},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(chmod(base.c_str(), c.base_mode), 0) << c.situation;
    // Only root can give a link away.
    if (lchown(camdir("cam").c_str(), c.link_owner, static_cast<gid_t>(-1)) != 0)
      continue;
    std::string segment = playlist_segments(disk + "/cam/playlist.m3u8").back();
    for (const std::string path : {"/cam/playlist.m3u8", "/cam/rec/hours.json"})
      EXPECT_EQ(http(base_url, path).status, c.status) << c.situation << ": " << path;
    reply_t r = http(base_url, "/cam/" + segment);
    EXPECT_EQ(r.status, c.status) << c.situation << ": " << segment;
    if (c.status == 200) {
      EXPECT_TRUE(r.body == read_file(disk + "/cam/" + segment)) << c.situation << ": " << segment;
    }
    reply_t planted = http(base_url, "/cam/segment99999.ts");
    EXPECT_EQ(planted.status, 404) << c.situation;
    EXPECT_EQ(planted.body.find("secret"), std::string::npos) << c.situation;
  }
}

// A configuration whose server keys cannot work is refused at start.
TEST_F(WebTest, RefusesBadServerKeys) {
  struct {
    const char *keys;
    const char *says;
  } const cases[] = {
      {"http-listen=8080\n", "http-listen=8080 is invalid"},
      {"http-listen=localhost:8080\n", "http-listen=localhost:8080 is invalid"},
      {"http-listen=127.0.0.1:99999\n", "is invalid"},
      {"http-listen=127.0.0.1:8080\nhttp-user=a\n", "http-user and http-pass go together"},
      {"http-trusted-proxies=127.0.0.1, proxy.example\n", "http-trusted-proxies: proxy.example is invalid"},
      {"http-trusted-proxies=10.0.0.0/33\n", "http-trusted-proxies: 10.0.0.0/33 is invalid"},
      {"part-duration=0.05\n", "part-duration=0.05 is invalid"},
      {"part-duration=2\n", "part-duration=2 is invalid"},
  };
  for (const auto &c : cases) {
    configure(std::string("target-duration=1\n") + c.keys, "[cam]\nurl=rtsp://127.0.0.1:9/none\n");
    std::string out;
    int code = run_command({VIDSTOW, "-d", "-f", conf}, &out, 10);
    EXPECT_NE(code, 0) << c.keys;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.keys << out;
  }
}

// A reload changes the cameras served and where their files are read, and
// leaves the server where it listens: its keys are taken at start-up only.
TEST_F(WebTest, ServesTheCamerasOfAReloadOnItsFirstAddress) {
  start_web();
  ASSERT_TRUE(wait_segments("cam", 1, 20)) << log();
  base = dir + "/moved";
  ASSERT_EQ(g_mkdir_with_parents(base.c_str(), 0755), 0);
  int other_port = free_port();
  ASSERT_GT(other_port, 0);
  configure("target-duration=1\nmax-files=6\nhttp-listen=127.0.0.1:" + std::to_string(other_port) + "\n",
            "[added]\nurl=" + cam_url + "\n");
  service.signal(SIGHUP);
  ASSERT_TRUE(wait_for(
      [&] {
        return http(base_url, "/added/playlist.m3u8").status == 200 &&
               http(base_url, "/cam/playlist.m3u8").status == 404;
      },
      20))
      << log();
  std::string cameras = http(base_url, "/api/cameras").body;
  EXPECT_NE(cameras.find("\"name\":\"added\""), std::string::npos) << cameras;
  EXPECT_EQ(cameras.find("\"name\":\"cam\""), std::string::npos) << cameras;
  EXPECT_EQ(http(base_url, "/added/playlist.m3u8").body, read_file(base + "/added/playlist.m3u8"));
  std::string old_base_url = base_url;
  base_url = "http://127.0.0.1:" + std::to_string(other_port);
  EXPECT_NE(http(base_url, "/metrics").status, 200);
  base_url = old_base_url;
  // The new camera's parts are kept under its own name.
  live_t live;
  ASSERT_TRUE(wait_for(
      [&] {
        live = parse_live(http(base_url, "/added/live.m3u8").body);
        for (const auto &segment : live.segments)
          if (!segment.uri.empty() && !segment.parts.empty())
            return true;
        return false;
      },
      20))
      << log();
}

// The service killed while a segment is in progress, its parts shown, and
// started again: no (sequence number, part) pair the low-latency playlist
// ever showed names another part afterwards, and the playlist goes on with
// the new session's segments.
TEST_F(WebTest, AKilledServiceShowsNoNumberAgainForOtherMedia) {
  ASSERT_NO_FATAL_FAILURE(start_web());
  std::map<std::pair<uint64_t, size_t>, std::string> shown;
  std::vector<std::string> reused;
  // Reads the playlist, records what it shows; the segment in progress.
  auto look = [&] {
    live_t live = parse_live(http(base_url, "/cam/live.m3u8").body);
    for (const listed_segment_t &segment : live.segments) {
      for (size_t i = 0; i < segment.parts.size(); i++) {
        auto [at, fresh] = shown.emplace(std::make_pair(segment.msn, i), segment.parts[i].uri);
        if (!fresh && at->second != segment.parts[i].uri) {
          reused.push_back(std::to_string(segment.msn) + "." + std::to_string(i) + ": " + at->second +
                           ", then " + segment.parts[i].uri);
          at->second = segment.parts[i].uri;
        }
      }
    }
    return live;
  };
  uint64_t killed_msn = 0;
  ASSERT_TRUE(wait_for(
      [&] {
        live_t live = look();
        const listed_segment_t &open = live.segments.back();
        killed_msn = open.msn;
        return live.segments.size() >= 3 && open.uri.empty() && !open.parts.empty();
      },
      20))
      << log();
  service.signal(SIGKILL);
  ASSERT_TRUE(service.wait_exit(10));
  start();
  ASSERT_TRUE(wait_for(
      [&] {
        live_t live = look();
        size_t later = 0;
        for (const listed_segment_t &segment : live.segments)
          later += !segment.uri.empty() && segment.msn > killed_msn && !segment.parts.empty() ? 1 : 0;
        return later >= 2;
      },
      30))
      << log();
  std::string all;
  for (const std::string &r : reused)
    all += r + "\n";
  EXPECT_TRUE(reused.empty()) << all;
}

// Before the camera's first segment (here: a camera that never answers),
// the low-latency playlist already carries the target duration its
// playlist will have.
TEST_F(WebTest, TheTargetDurationIsTheSettingBeforeTheFirstSegment) {
  port = free_port();
  ASSERT_GT(port, 0);
  base_url = "http://127.0.0.1:" + std::to_string(port);
  configure("target-duration=3\nhttp-listen=127.0.0.1:" + std::to_string(port) + "\n",
            "[cam]\nurl=rtsp://127.0.0.1:" + std::to_string(free_port()) + "/none\n");
  start();
  reply_t reply;
  ASSERT_TRUE(wait_for(
      [&] {
        reply = http(base_url, "/cam/live.m3u8");
        return reply.status == 200;
      },
      20))
      << log();
  EXPECT_NE(reply.body.find("#EXT-X-TARGETDURATION:3\n"), std::string::npos) << reply.body;
  EXPECT_FALSE(file_exists(camdir("cam") + "/playlist.m3u8"));
}

} // namespace
