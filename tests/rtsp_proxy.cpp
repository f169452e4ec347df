/*
 * Relays RTSP and its media between a service and a camera on the loopback, and disturbs the
 * stream on the way as its settings ask. One thread polls the listener, the TCP connections and
 * the UDP sockets; TCP bytes are cut into whole messages or interleaved frames before they are
 * passed on. A SETUP over UDP gets a leg, whose own ports replace the real ones in both the
 * request and the reply, so that media has to pass through here. Packets held back wait in the leg
 * until later traffic or the polling loop releases them. The list of methods and that of service
 * ports are shared with callers under lock_.
 */
#include "rtsp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace {

int64_t now_us() {
  return g_get_monotonic_time();
}

// Port 0 leaves the choice to the kernel; port_of then tells which one it was.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

int port_of(int fd) {
  sockaddr_in address{};
  socklen_t len = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &len);
  return ntohs(address.sin_port);
}

// Non-blocking, because media_in reads until nothing is left. A failed bind gives -1.
int udp_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address = loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A write may take only part of the bytes, so it goes on from where it stopped. An error ends it
// silently; the reading side notices a closed connection.
void write_all(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0)
      return;
    done += static_cast<size_t>(n);
  }
}

// Only ASCII letters change and the length stays the same, so an offset found in the lowered text
// also holds in the original.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(g_ascii_tolower(static_cast<gchar>(c))); });
  return text;
}

// Where the header line of that name starts in a message (its head only),
// or npos.
size_t header_at(const std::string &message, const std::string &name) {
  // The 2 keeps the line end of the last header. Without a blank line npos + 2 wraps to 1, and the
  // one-byte head matches nothing.
  const std::string head = lower(message.substr(0, message.find("\r\n\r\n") + 2));
  // The line end before and the colon after make the whole name match: "Port" is not found inside
  // "Transport:".
  size_t at = head.find("\r\n" + lower(name) + ":");
  return at == std::string::npos ? at : at + 2;
}

// A missing header and an empty one both give an empty string.
std::string header_of(const std::string &message, const std::string &name) {
  size_t at = header_at(message, name);
  if (at == std::string::npos)
    return "";
  size_t value = message.find(':', at) + 1;
  while (message[value] == ' ')
    value++;
  return message.substr(value, message.find("\r\n", value) - value);
}

// Replaces the value of a header line; with nullptr, removes the line.
void set_header(std::string &message, const std::string &name, const std::string *value) {
  size_t at = header_at(message, name);
  if (at == std::string::npos)
    return;
  // The end takes in the line's own CRLF, so removing a header leaves no blank line, which would
  // end the head early.
  size_t end = message.find("\r\n", at) + 2;
  message.replace(at, end - at, value == nullptr ? std::string() : name + ": " + *value + "\r\n");
}

// The two ports of a transport parameter (client_port=a-b); false if none.
bool ports_of(const std::string &transport, const std::string &name, int *first, int *second) {
  size_t at = transport.find(name + "=");
  if (at == std::string::npos)
    return false;
  // Both numbers are needed: "client_port=5000" alone gives false.
  return sscanf(transport.c_str() + at + name.size() + 1, "%d-%d", first, second) == 2;
}

void set_ports(std::string &transport, const std::string &name, int first, int second) {
  size_t at = transport.find(name + "=");
  if (at == std::string::npos)
    return;
  // Only this parameter is replaced, up to the next semicolon or the end; whatever follows it
  // stays.
  size_t end = transport.find(';', at);
  transport.replace(at, end == std::string::npos ? std::string::npos : end - at,
                    name + "=" + std::to_string(first) + "-" + std::to_string(second));
}

// Bytes of the first whole item of a stream: an interleaved frame or an
// RTSP message with its body; 0 while it is incomplete.
size_t whole_item(const std::string &buffer) {
  if (buffer.empty())
    return 0;
  if (buffer[0] == '$') {
    if (buffer.size() < 4)
      return 0;
    // After '$' and the channel come two length bytes, high one first, that do not count the
    // four-byte header: 0x01 0x02 gives 4 + 258 = 262.
    size_t size =
        4 + (static_cast<size_t>(static_cast<uint8_t>(buffer[2])) << 8) + static_cast<uint8_t>(buffer[3]);
    return buffer.size() >= size ? size : 0;
  }
  size_t end = buffer.find("\r\n\r\n");
  if (end == std::string::npos)
    return 0;
  std::string length = header_of(buffer.substr(0, end + 4), "Content-Length");
  // The 4 is the blank line's CRLF CRLF. Without a Content-Length the message ends there.
  size_t size = end + 4 + (length.empty() ? 0 : std::stoul(length));
  return buffer.size() >= size ? size : 0;
}

// Each byte goes through uint8_t first, since a signed char of 0x80 or more would spread ones over
// the higher bytes.
uint32_t get32(const std::string &b, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 8) | static_cast<uint8_t>(b[at + 3]);
}

void put32(std::string &b, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; i++)
    b[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
}

// The new source: another SSRC, sequence numbers and timestamps moved.
void change_rtp(std::string &packet, uint32_t ssrc_xor, uint16_t seq_add, uint32_t ts_add) {
  if (packet.size() < 12)
    return;
  auto seq = static_cast<uint16_t>((static_cast<uint8_t>(packet[2]) << 8) | static_cast<uint8_t>(packet[3]));
  // The sum wraps at 16 bits as RTP numbers do: 65530 plus 10 gives 4.
  seq = static_cast<uint16_t>(seq + seq_add);
  packet[2] = static_cast<char>(seq >> 8);
  packet[3] = static_cast<char>(seq & 0xff);
  put32(packet, 4, get32(packet, 4) + ts_add);
  // The XOR maps the same SSRC to the same new one each time, so RTP and RTCP still agree on the
  // source.
  put32(packet, 8, get32(packet, 8) ^ ssrc_xor);
}

// The same in every packet of a compound RTCP packet: the sender's SSRC,
// and a sender report's RTP timestamp.
void change_rtcp(std::string &packet, uint32_t ssrc_xor, uint32_t ts_add) {
  size_t at = 0;
  while (at + 8 <= packet.size()) {
    auto type = static_cast<uint8_t>(packet[at + 1]);
    // The length field counts 32-bit words less one: 6 means 28 bytes.
    size_t size = 4 * ((static_cast<size_t>(static_cast<uint8_t>(packet[at + 2])) << 8) +
                       static_cast<uint8_t>(packet[at + 3]) + 1);
    // A packet cut short ends the walk; those before it stay changed.
    if (at + size > packet.size())
      return;
    put32(packet, at + 4, get32(packet, at + 4) ^ ssrc_xor);
    // In a sender report (200) the RTP timestamp follows the header, the SSRC and eight bytes of
    // NTP time, hence offset 16.
    if (type == 200 && size >= 20)
      put32(packet, at + 16, get32(packet, at + 16) + ts_add);
    at += size;
  }
}

} // namespace

// One stream over UDP: two sockets face the camera (its client ports), two
// the service (its server ports).
struct rtsp_proxy_t::leg_t {
  int camera_rtp = -1;
  int camera_rtcp = -1;
  int service_rtp = -1;
  int service_rtcp = -1;
  sockaddr_in to_service_rtp{};
  sockaddr_in to_service_rtcp{};
  sockaddr_in to_camera_rtp{};
  sockaddr_in to_camera_rtcp{};
  // Set by the camera's SETUP reply; until then what the service sends has nowhere to go and is
  // dropped.
  bool camera_known = false;
  // Empty means that nothing is held.
  std::string held; // a packet that goes after its successor
  int64_t held_at = 0;
  bool late = false;                // its first packets are held back
  int64_t late_until = 0;           // until then (0: none came yet)
  std::vector<std::string> waiting; // meanwhile
  bool first = false;               // the first stream set up on its link
  bool endless = false;             // its video has become one endless unit
  uint16_t endless_seq = 0;         // the next such packet's number
  uint32_t endless_ts = 0;

  // The sockets are bound at once because the SETUP request must already carry their ports.
  leg_t()
      : camera_rtp(udp_socket()), camera_rtcp(udp_socket()), service_rtp(udp_socket()),
        service_rtcp(udp_socket()) {}
  ~leg_t() {
    for (int fd : {camera_rtp, camera_rtcp, service_rtp, service_rtcp})
      close(fd);
  }
  // A copy would close the same descriptors a second time.
  leg_t(const leg_t &) = delete;
  leg_t &operator=(const leg_t &) = delete;
};

// One connection of the service, and the proxy's own to the camera.
struct rtsp_proxy_t::link_t {
  int service = -1;
  int camera = -1;
  // Bytes read that do not make a whole item yet, kept apart for each direction.
  std::string from_service;
  std::string from_camera;
  // A reply does not name its method, so it is looked up by the CSeq of the request.
  std::map<std::string, std::string> method_of; // by CSeq
  // An index into legs, which holds because legs are only appended.
  std::map<std::string, size_t> leg_of;         // SETUP's CSeq: its leg
  std::vector<std::unique_ptr<leg_t>> legs;
  // Interleaved frames from the camera, the count that spaces out the junk.
  long frames = 0;
  // Only a mark: the link is destroyed at the end of the polling round, since the round still
  // holds pointers to it.
  bool closed = false;

  link_t() = default;
  ~link_t() {
    close(service);
    close(camera);
  }
  link_t(const link_t &) = delete;
  link_t &operator=(const link_t &) = delete;
};

// Listening starts here, so port and url() are usable before start().
rtsp_proxy_t::rtsp_proxy_t() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  // port stays 0 when the proxy cannot listen.
  if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
      listen(listener_, 8) == 0)
    port = port_of(listener_);
}

rtsp_proxy_t::~rtsp_proxy_t() {
  // The thread uses the links and the listener, so it has to end before they are closed. The
  // poll's timeout lets it see stop_ without traffic.
  stop_ = true;
  if (thread_.joinable())
    thread_.join();
  links_.clear();
  close(listener_);
}

std::string rtsp_proxy_t::url(const std::string &path) const {
  return "rtsp://127.0.0.1:" + std::to_string(port) + path;
}

void rtsp_proxy_t::start() {
  // A fixed seed repeats the same draws for dropping and swapping.
  random_.seed(seed);
  thread_ = std::thread([this] { run(); });
}

std::vector<std::string> rtsp_proxy_t::methods() {
  std::lock_guard<std::mutex> guard(lock_);
  return methods_;
}

std::vector<int> rtsp_proxy_t::service_rtp_ports() {
  std::lock_guard<std::mutex> guard(lock_);
  return service_ports_;
}

// The first call starts the clock for all links, so callers ask only when a media packet has come.
// A change_at of 1.5 turns true 1,500,000 microseconds later; zero never does.
bool rtsp_proxy_t::changed_now(int64_t now) {
  if (first_rtp_us_ == 0)
    first_rtp_us_ = now;
  return change_at > 0 && now - first_rtp_us_ >= static_cast<int64_t>(change_at * G_USEC_PER_SEC);
}

void rtsp_proxy_t::run() {
  while (!stop_) {
    // What each polled descriptor is: the listener, a link's connection, or
    // a leg's socket.
    struct watched_t {
      link_t *link;
      leg_t *leg;
    };
    // fds and what grow in step, so an index means the same in both, and the listener is 0.
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    std::vector<watched_t> what{{nullptr, nullptr}};
    for (auto &link : links_) {
      for (int fd : {link->service, link->camera}) {
        fds.push_back({fd, POLLIN, 0});
        what.push_back({link.get(), nullptr});
      }
      for (auto &leg : link->legs)
        for (int fd : {leg->camera_rtp, leg->camera_rtcp, leg->service_rtp, leg->service_rtcp}) {
          fds.push_back({fd, POLLIN, 0});
          what.push_back({link.get(), leg.get()});
        }
    }
    // The short timeout also serves the packets held back, which must go when nothing arrives.
    poll(fds.data(), fds.size(), 5);
    // Links and legs added during this loop are first polled in the next round. Both are held by
    // pointer, so the growing vectors do not move what the entries point to.
    for (size_t i = 0; i < fds.size(); i++) {
      // Hang-ups and errors count as readable, so that the read reports the end of the connection.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
        continue;
      if (i == 0) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
          continue;
        auto link = std::make_unique<link_t>();
        link->service = fd;
        link->camera = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in camera = loopback(camera_port);
        // A link without a camera is closed at the end of this round, which the service sees as
        // its connection ending; it still counts as accepted.
        if (connect(link->camera, reinterpret_cast<sockaddr *>(&camera), sizeof camera) != 0)
          link->closed = true;
        accepted++;
        links_.push_back(std::move(link));
        continue;
      }
      if (what[i].leg != nullptr)
        media_in(*what[i].leg, fds[i].fd);
      else if (!what[i].link->closed)
        serve(*what[i].link, fds[i].fd);
    }
    // Packets held back go once their successor is late.
    int64_t now = now_us();
    for (auto &link : links_)
      for (auto &leg : link->legs) {
        // late_until is 0 until the first packet comes, so a silent stream stays late. The waiting
        // packets then go in order, without drops or swaps.
        if (leg->late && leg->late_until != 0 && now >= leg->late_until) {
          leg->late = false;
          for (const std::string &packet : leg->waiting)
            send_rtp(*leg, packet);
          leg->waiting.clear();
        }
        // After 30 ms, in microseconds, a held packet goes without its successor; otherwise the
        // last one of a stream would never leave.
        if (!leg->held.empty() && now - leg->held_at > 30000) {
          std::string held;
          held.swap(leg->held);
          sendto(leg->service_rtp, held.data(), held.size(), 0,
                 reinterpret_cast<const sockaddr *>(&leg->to_service_rtp), sizeof leg->to_service_rtp);
        }
      }
    links_.erase(std::remove_if(links_.begin(), links_.end(), [](const auto &l) { return l->closed; }),
                 links_.end());
  }
}

void rtsp_proxy_t::serve(link_t &link, int fd) {
  char room[65536];
  // One read per round: the connection is blocking, and a second read could stall every other
  // link.
  ssize_t got = read(fd, room, sizeof room);
  if (got <= 0) {
    link.closed = true;
    return;
  }
  bool service = fd == link.service;
  std::string &buffer = service ? link.from_service : link.from_camera;
  buffer.append(room, static_cast<size_t>(got));
  size_t size;
  // One read may bring several items or part of one; the rest stays in the buffer for the next
  // read.
  while (!link.closed && (size = whole_item(buffer)) > 0) {
    std::string item = buffer.substr(0, size);
    buffer.erase(0, size);
    if (service)
      from_service(link, item);
    else
      from_camera(link, item);
  }
}

void rtsp_proxy_t::from_service(link_t &link, std::string &item) {
  if (item[0] == '$') {
    write_all(link.camera, item);
    return;
  }
  std::string method = item.substr(0, item.find(' '));
  std::string cseq = header_of(item, "CSeq");
  // Noted before anything is sent, so that the reply finds its method.
  link.method_of[cseq] = method;
  {
    std::lock_guard<std::mutex> guard(lock_);
    methods_.push_back(method);
  }
  if (method == "PLAY" && !play_user.empty()) {
    // The 1 in the length is the colon between user and password.
    g_autofree gchar *basic =
        g_base64_encode(reinterpret_cast<const guchar *>((play_user + ":" + play_pass).data()),
                        play_user.size() + play_pass.size() + 1);
    std::string given = header_of(item, "Authorization");
    // A PLAY without credentials counts as asked, one with wrong ones as refused. Both are
    // answered here and never reach the camera.
    if (given != std::string("Basic ") + basic) {
      (given.empty() ? asked : refused)++;
      write_all(link.service, "RTSP/1.0 401 Unauthorized\r\nCSeq: " + cseq +
                                  "\r\nWWW-Authenticate: Basic realm=\"proxy\"\r\n\r\n");
      return;
    }
    // These credentials are the proxy's own, so the camera does not get to see them.
    set_header(item, "Authorization", nullptr);
  }
  std::string transport = header_of(item, "Transport");
  int rtp_port = 0;
  int rtcp_port = 0;
  // An interleaved SETUP names no client ports and goes on without a leg; its media comes over the
  // TCP connection.
  if (method == "SETUP" && ports_of(transport, "client_port", &rtp_port, &rtcp_port)) {
    auto leg = std::make_unique<leg_t>();
    leg->to_service_rtp = loopback(rtp_port);
    leg->to_service_rtcp = loopback(rtcp_port);
    {
      std::lock_guard<std::mutex> guard(lock_);
      service_ports_.push_back(rtp_port);
    }
    set_ports(transport, "client_port", port_of(leg->camera_rtp), port_of(leg->camera_rtcp));
    set_header(item, "Transport", &transport);
    // Worked out before the leg is added: the first stream finds legs empty and is on time, later
    // ones are late. The index below relies on the same order.
    leg->late = late_start_ms > 0 && !link.legs.empty();
    leg->first = link.legs.empty();
    link.leg_of[cseq] = link.legs.size();
    link.legs.push_back(std::move(leg));
  }
  write_all(link.camera, item);
}

void rtsp_proxy_t::from_camera(link_t &link, std::string &item) {
  if (item[0] == '$') {
    if (changed_now(now_us())) {
      // The lowest bit of the channel tells the two apart: even is RTP, odd is RTCP.
      if ((item[1] & 1) != 0 && !rtcp_after_change)
        return;
      std::string payload = item.substr(4);
      if ((item[1] & 1) == 0) {
        change_rtp(payload, ssrc_xor, seq_add, ts_add);
        changed++;
      } else {
        change_rtcp(payload, ssrc_xor, ts_add);
      }
      // The changes keep the payload's size, so the length in the frame's header still holds.
      item.replace(4, std::string::npos, payload);
    }
    if ((item[1] & 1) == 0)
      rtp++;
    write_all(link.service, item);
    link.frames++;
    // Junk goes between whole frames, after every junk_every-th one, taking its entries in turn.
    if (junk_every > 0 && !junk.empty() && link.frames % junk_every == 0) {
      write_all(link.service, junk[static_cast<size_t>(junked++) % junk.size()]);
    }
    return;
  }
  std::string cseq = header_of(item, "CSeq");
  // An unknown CSeq gives an empty method, and the message passes unchanged.
  std::string method = link.method_of[cseq];
  auto leg_at = link.leg_of.find(cseq);
  if (method == "SETUP" && leg_at != link.leg_of.end()) {
    leg_t &leg = *link.legs[leg_at->second];
    std::string transport = header_of(item, "Transport");
    int rtp_port = 0;
    int rtcp_port = 0;
    // The camera's ports are stored before the proxy's replace them in the text.
    if (ports_of(transport, "server_port", &rtp_port, &rtcp_port)) {
      leg.to_camera_rtp = loopback(rtp_port);
      leg.to_camera_rtcp = loopback(rtcp_port);
      leg.camera_known = true;
      set_ports(transport, "server_port", port_of(leg.service_rtp), port_of(leg.service_rtcp));
      if (strip_server_port) {
        size_t at = transport.find(";server_port=");
        // Starting one further on skips the parameter's own leading semicolon and finds the next.
        size_t end = transport.find(';', at + 1);
        transport.erase(at, end == std::string::npos ? std::string::npos : end - at);
      }
    }
    // The service gets back the client ports it asked for, not those the camera was told.
    set_ports(transport, "client_port", ntohs(leg.to_service_rtp.sin_port),
              ntohs(leg.to_service_rtcp.sin_port));
    set_header(item, "Transport", &transport);
  }
  if (method == "PLAY" && strip_rtp_info)
    set_header(item, "RTP-Info", nullptr);
  write_all(link.service, item);
}

// Sent from service_rtp, so the packet comes from the server port that the service was given.
void rtsp_proxy_t::send_rtp(leg_t &leg, const std::string &packet) {
  sendto(leg.service_rtp, packet.data(), packet.size(), 0,
         reinterpret_cast<const sockaddr *>(&leg.to_service_rtp), sizeof leg.to_service_rtp);
}

void rtsp_proxy_t::media_in(leg_t &leg, int fd) {
  char room[65536];
  // Reads until the socket is empty, as one wake-up may stand for many datagrams.
  while (true) {
    ssize_t got = recv(fd, room, sizeof room, 0);
    if (got <= 0)
      return;
    std::string packet(room, static_cast<size_t>(got));
    if (fd == leg.service_rtp || fd == leg.service_rtcp) {
      // The service's punches and reports go on to the camera.
      if (leg.camera_known)
        sendto(fd == leg.service_rtp ? leg.camera_rtp : leg.camera_rtcp, packet.data(), packet.size(), 0,
               reinterpret_cast<const sockaddr *>(fd == leg.service_rtp ? &leg.to_camera_rtp
                                                                        : &leg.to_camera_rtcp),
               sizeof(sockaddr_in));
      continue;
    }
    // Comes before the times below are measured, because it sets first_rtp_us_ on the first
    // packet.
    bool change = changed_now(now_us());
    if (fd == leg.camera_rtcp) {
      if (now_us() - first_rtp_us_ < int64_t{lose_rtcp_ms} * 1000)
        continue;
      if (change && !rtcp_after_change)
        continue;
      if (change)
        change_rtcp(packet, ssrc_xor, ts_add);
      sendto(leg.service_rtcp, packet.data(), packet.size(), 0,
             reinterpret_cast<const sockaddr *>(&leg.to_service_rtcp), sizeof leg.to_service_rtcp);
      continue;
    }
    // Counted before anything is dropped, so this is what the camera sent, not what the service
    // gets.
    rtp++;
    if (change) {
      change_rtp(packet, ssrc_xor, seq_add, ts_add);
      changed++;
    }
    if (endless_at > 0 && leg.first && packet.size() >= 12 &&
        now_us() - first_rtp_us_ >= static_cast<int64_t>(endless_at * 1e6)) {
      // The run takes over the number and timestamp of the first packet it replaces, so the
      // service sees no gap there.
      if (!leg.endless) {
        leg.endless = true;
        leg.endless_seq =
            static_cast<uint16_t>((static_cast<uint8_t>(packet[2]) << 8) | static_cast<uint8_t>(packet[3]));
        leg.endless_ts = get32(packet, 4);
      }
      // Each camera packet becomes endless_copies pieces of 12 + 1 + 1400 bytes, with rising
      // numbers but one timestamp and no marker, so nothing ends the picture. SSRC and payload
      // type stay those of the packet.
      for (int i = 0; i < endless_copies; i++) {
        std::string piece = packet.substr(0, 12);
        piece[0] = static_cast<char>(0x80);            // no padding, extension or CSRC
        piece[1] = static_cast<char>(piece[1] & 0x7f); // no marker
        piece[2] = static_cast<char>(leg.endless_seq >> 8);
        piece[3] = static_cast<char>(leg.endless_seq & 0xff);
        put32(piece, 4, leg.endless_ts);
        // A slice of a picture that never ends: whole NAL units, so that
        // what the sockets lose on the way takes none of the growth.
        piece += static_cast<char>(0x61);
        piece.append(1400, static_cast<char>(0x55));
        leg.endless_seq++;
        endless++;
        send_rtp(leg, piece);
      }
      continue;
    }
    if (leg.late) {
      // The delay runs from the stream's first packet, not from SETUP.
      if (leg.late_until == 0)
        leg.late_until = now_us() + int64_t{late_start_ms} * 1000;
      leg.waiting.push_back(packet);
      continue;
    }
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    // With drop at 0 no number is drawn, so the draws for swapping stay the same.
    if (drop > 0 && chance(random_) < drop) {
      dropped++;
      continue;
    }
    // The packet just read goes first and the held one after it, which makes the swap.
    if (!leg.held.empty()) {
      send_rtp(leg, packet);
      send_rtp(leg, leg.held);
      leg.held.clear();
      continue;
    }
    // held is empty here, so at most one packet waits and none is overwritten.
    if (swap > 0 && chance(random_) < swap) {
      swapped++;
      leg.held = packet;
      leg.held_at = now_us();
      continue;
    }
    send_rtp(leg, packet);
  }
}
