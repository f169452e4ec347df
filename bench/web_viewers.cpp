// vidstow-web-viewers: N low-latency viewers of one camera of vidstow's web
// server, on one thread (epoll, non-blocking sockets, HTTP/1.1 keep-alive),
// so that the figure measures the server rather than the client.
//
//   vidstow-web-viewers --port 8080 --camera cam --viewers 200 --seconds 30
//
// Each viewer loads /{camera}/live.m3u8 once, then again and again: it asks
// for the hinted part with _HLS_msn/_HLS_part (a blocking reload), and once
// the answer lists that part it fetches the part, as a player does. Viewer i
// connects from 127.0.0.(2 + i / 10): the server caps what one address may
// have waiting.
//
// Printed at the end, as key=value on a line beginning "result": the
// blocking reloads answered, and the delay of each answer after its part's
// completion, by two references:
//   fanout_*  after the earliest answer that listed the part, among all
//             viewers (what the server takes to answer every waiting
//             request once the part is there);
//   media_*   after the part's end in real time: the segment's
//             PROGRAM-DATE-TIME (the arrival of its first frame) plus the
//             durations of its parts up to this one (the whole way from
//             the frame's arrival, through the segmenter, to the answer).
// Also: parts fetched and their bytes, errors (any status but 200, a
// connection lost), and this client's CPU time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

int64_t clock_us(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

struct options_t {
  int port = 0;
  std::string camera = "cam";
  int viewers = 200;
  double seconds = 30;
};

enum class want_t { FIRST, RELOAD, PART };

struct viewer_t {
  int index = 0;
  int fd = -1;
  want_t want = want_t::FIRST;
  std::string out;     // request bytes not yet sent
  size_t sent = 0;     // of out
  std::string in;      // response bytes read so far
  std::string waiting; // the part a blocking reload asks for
  std::string playlist;
  bool dead = false;
  bool writing = false; // EPOLLOUT asked for
  int64_t retry_at = 0; // after an error: monotonic µs of the next first load
};

struct answer_t {
  std::string part;
  int64_t mono = 0;      // when the answer was complete
  int64_t real = 0;      // the same, real time
  int64_t completed = 0; // the part's end in real time, from the playlist; 0: unknown
};

struct totals_t {
  std::vector<answer_t> answers;
  uint64_t parts = 0;
  uint64_t part_bytes = 0;
  uint64_t errors = 0;
  uint64_t lost = 0;
};

// "2026-12-16T15:21:21.755Z" in µs since the epoch; 0 when not that form.
int64_t parse_date(const std::string &text) {
  tm t{};
  int ms = 0;
  if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
             &t.tm_min, &t.tm_sec, &ms) != 7)
    return 0;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return int64_t{timegm(&t)} * 1000000 + int64_t{ms} * 1000;
}

std::string attribute(const std::string &line, const std::string &key) {
  size_t at = line.find(key + "=");
  if (at == std::string::npos)
    return {};
  at += key.size() + 1;
  if (at < line.size() && line[at] == '"') {
    size_t end = line.find('"', at + 1);
    return end == std::string::npos ? std::string() : line.substr(at + 1, end - at - 1);
  }
  size_t end = line.find(',', at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// What a viewer reads in a playlist: the hinted part and the blocking reload
// that asks for it, and the end in real time of a given part.
struct reading_t {
  std::string hint;  // URI of the preload hint
  std::string query; // ?_HLS_msn=M&_HLS_part=P for it
  int64_t completed = 0;
};

// part: the URI of the part whose end is wanted, or null.
reading_t read_playlist(const std::string &text, const std::string *part) {
  reading_t r;
  uint64_t sequence = 0;
  uint64_t complete = 0;
  int64_t date = 0;
  double into = 0; // seconds of parts since the date
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) {
      sequence = strtoull(line.c_str() + 22, nullptr, 10);
    } else if (line.rfind("#EXT-X-PROGRAM-DATE-TIME:", 0) == 0) {
      date = parse_date(line.substr(25));
      into = 0;
    } else if (line.rfind("#EXT-X-PART:", 0) == 0) {
      into += strtod(attribute(line, "DURATION").c_str(), nullptr);
      if (part != nullptr && attribute(line, "URI") == *part && date > 0)
        r.completed = date + static_cast<int64_t>(into * 1e6);
    } else if (line.rfind("#EXT-X-PRELOAD-HINT:", 0) == 0) {
      r.hint = attribute(line, "URI");
    } else if (!line.empty() && line[0] != '#') {
      complete++;
      date = 0;
    }
  }
  // partFFFFF.I.ts: part I of the segment after the complete ones.
  size_t dot = r.hint.find('.');
  if (dot != std::string::npos)
    r.query = "?_HLS_msn=" + std::to_string(sequence + complete) +
              "&_HLS_part=" + std::to_string(strtoul(r.hint.c_str() + dot + 1, nullptr, 10));
  return r;
}

class client_t {
public:
  client_t(options_t options) : opt_(std::move(options)) {}

  bool run() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    viewers_.resize(static_cast<size_t>(opt_.viewers));
    for (int i = 0; i < opt_.viewers; i++) {
      viewer_t &v = viewers_[static_cast<size_t>(i)];
      v.index = i;
      if (!connect_viewer(v))
        return false;
      request(v, want_t::FIRST, base() + "live.m3u8");
    }
    int64_t stop = clock_us(CLOCK_MONOTONIC) + static_cast<int64_t>(opt_.seconds * 1e6);
    std::vector<epoll_event> events(256);
    for (;;) {
      int64_t now = clock_us(CLOCK_MONOTONIC);
      if (now >= stop)
        break;
      int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()),
                         static_cast<int>(std::min<int64_t>((stop - now) / 1000 + 1, 50)));
      if (n < 0 && errno != EINTR)
        return false;
      for (int k = 0; k < n; k++) {
        viewer_t &v = viewers_[events[static_cast<size_t>(k)].data.u32];
        if (events[static_cast<size_t>(k)].events & EPOLLOUT)
          flush(v);
        if (events[static_cast<size_t>(k)].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
          receive(v);
      }
      now = clock_us(CLOCK_MONOTONIC);
      for (viewer_t &v : viewers_)
        if (v.retry_at != 0 && v.retry_at <= now) {
          v.retry_at = 0;
          request(v, want_t::FIRST, base() + "live.m3u8");
        }
    }
    for (viewer_t &v : viewers_)
      if (v.fd >= 0)
        close(v.fd);
    close(ep_);
    return true;
  }

  totals_t totals;

private:
  std::string base() const {
    std::string path = "/";
    for (char c : opt_.camera) {
      if (url_safe(c)) {
        path += c;
      } else {
        char esc[4];
        snprintf(esc, sizeof esc, "%%%02X", static_cast<unsigned char>(c));
        path += esc;
      }
    }
    return path + "/";
  }

  static bool url_safe(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
  }

  bool connect_viewer(viewer_t &v) {
    v.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (v.fd < 0)
      return false;
    int one = 1;
    setsockopt(v.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl((127u << 24) | static_cast<uint32_t>(2 + v.index / 10));
    if (bind(v.fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
      return false;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(opt_.port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(v.fd, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0 && errno != EINPROGRESS)
      return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(v.index);
    return epoll_ctl(ep_, EPOLL_CTL_ADD, v.fd, &ev) == 0;
  }

  // Whether the viewer waits to be told that it may send again.
  void watch_output(viewer_t &v, bool on) {
    if (v.writing == on || v.dead)
      return;
    v.writing = on;
    epoll_event ev{};
    ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    ev.data.u32 = static_cast<uint32_t>(v.index);
    epoll_ctl(ep_, EPOLL_CTL_MOD, v.fd, &ev);
  }

  void request(viewer_t &v, want_t want, const std::string &path) {
    v.want = want;
    v.out = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    v.sent = 0;
    flush(v);
  }

  void flush(viewer_t &v) {
    while (!v.dead && v.sent < v.out.size()) {
      ssize_t n = send(v.fd, v.out.data() + v.sent, v.out.size() - v.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN)
          watch_output(v, true);
        else
          lose(v);
        return;
      }
      v.sent += static_cast<size_t>(n);
    }
    watch_output(v, false);
  }

  void lose(viewer_t &v) {
    if (v.dead)
      return;
    v.dead = true;
    totals.lost++;
    epoll_ctl(ep_, EPOLL_CTL_DEL, v.fd, nullptr);
  }

  void receive(viewer_t &v) {
    char buffer[65536];
    for (;;) {
      if (v.dead)
        return;
      ssize_t n = recv(v.fd, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        lose(v);
        return;
      }
      if (n < 0)
        return;
      v.in.append(buffer, static_cast<size_t>(n));
      // One response at a time: the viewer asks again only once answered.
      size_t head = v.in.find("\r\n\r\n");
      if (head == std::string::npos)
        continue;
      std::string lower = v.in.substr(0, head);
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
      size_t at = lower.find("\r\ncontent-length:");
      size_t length = at == std::string::npos ? 0 : strtoul(lower.c_str() + at + 17, nullptr, 10);
      if (v.in.size() < head + 4 + length)
        continue;
      int status = atoi(v.in.c_str() + 9);
      std::string body = v.in.substr(head + 4, length);
      v.in.erase(0, head + 4 + length);
      answered(v, status, body);
    }
  }

  void answered(viewer_t &v, int status, const std::string &body) {
    int64_t mono = clock_us(CLOCK_MONOTONIC);
    int64_t real = clock_us(CLOCK_REALTIME);
    if (status != 200) {
      // Begin again a moment later.
      totals.errors++;
      v.retry_at = mono + 200000;
      return;
    }
    switch (v.want) {
    case want_t::FIRST:
    case want_t::RELOAD: {
      reading_t r = read_playlist(body, v.want == want_t::RELOAD ? &v.waiting : nullptr);
      if (v.want == want_t::RELOAD && body.find("URI=\"" + v.waiting + "\"") != std::string::npos) {
        totals.answers.push_back({v.waiting, mono, real, r.completed});
        std::string part = v.waiting;
        v.playlist = body;
        request(v, want_t::PART, base() + part);
        return;
      }
      v.playlist = body;
      reload(v);
      return;
    }
    case want_t::PART:
      totals.parts++;
      totals.part_bytes += body.size();
      reload(v);
      return;
    }
  }

  void reload(viewer_t &v) {
    reading_t r = read_playlist(v.playlist, nullptr);
    if (r.query.empty()) {
      request(v, want_t::FIRST, base() + "live.m3u8");
      return;
    }
    v.waiting = r.hint;
    request(v, want_t::RELOAD, base() + "live.m3u8" + r.query);
  }

  options_t opt_;
  int ep_ = -1;
  std::vector<viewer_t> viewers_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<size_t>(std::lround(p / 100.0 * static_cast<double>(v.size() - 1)));
  return v[std::min(i, v.size() - 1)];
}

} // namespace

int main(int argc, char **argv) {
  options_t opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    const char *value = argv[i + 1];
    if (key == "--port")
      opt.port = atoi(value);
    else if (key == "--camera")
      opt.camera = value;
    else if (key == "--viewers")
      opt.viewers = atoi(value);
    else if (key == "--seconds")
      opt.seconds = atof(value);
    else {
      fprintf(stderr, "usage: %s --port P [--camera NAME] [--viewers N] [--seconds S]\n", argv[0]);
      return 2;
    }
  }
  if (opt.port <= 0 || opt.viewers <= 0) {
    fprintf(stderr, "usage: %s --port P [--camera NAME] [--viewers N] [--seconds S]\n", argv[0]);
    return 2;
  }
  client_t client(opt);
  if (!client.run()) {
    perror("vidstow-web-viewers");
    return 1;
  }
  const totals_t &t = client.totals;
  std::map<std::string, int64_t> first;
  for (const answer_t &a : t.answers) {
    auto it = first.find(a.part);
    if (it == first.end() || a.mono < it->second)
      first[a.part] = a.mono;
  }
  std::vector<double> fanout;
  std::vector<double> media;
  for (const answer_t &a : t.answers) {
    fanout.push_back(static_cast<double>(a.mono - first[a.part]) / 1000.0);
    if (a.completed > 0)
      media.push_back(static_cast<double>(a.real - a.completed) / 1000.0);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  printf("result answers=%zu distinct_parts=%zu fanout_p50=%.1f fanout_p99=%.1f fanout_max=%.1f "
         "media_p50=%.1f media_p99=%.1f media_max=%.1f parts=%" PRIu64 " part_bytes=%" PRIu64
         " errors=%" PRIu64 " lost=%" PRIu64 " client_cpu=%.2f\n",
         t.answers.size(), first.size(), percentile(fanout, 50), percentile(fanout, 99),
         fanout.empty() ? 0.0 : *std::max_element(fanout.begin(), fanout.end()), percentile(media, 50),
         percentile(media, 99), media.empty() ? 0.0 : *std::max_element(media.begin(), media.end()), t.parts,
         t.part_bytes, t.errors, t.lost, cpu);
  return 0;
}
