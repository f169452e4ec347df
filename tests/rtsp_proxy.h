// An RTSP proxy of the tests' own, between a camera and the service, on
// loopback: it forwards requests and answers, and over UDP sets itself in
// the media's way (the client ports of SETUP become its own, the camera's
// server ports become its own towards the service), so that it can do to
// the media what networks and cameras do: lose packets, swap neighbours,
// change the source (SSRC, sequence numbers, timestamps) in mid-stream, put
// junk between interleaved frames, leave RTP-Info out of PLAY's answer or
// the server ports out of SETUP's, or
// ask for a login at PLAY only.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

struct rtsp_proxy_t {
  // What it does, set before start.
  int camera_port = 0;  // the camera on 127.0.0.1
  double drop = 0;      // share of RTP packets lost (UDP)
  double swap = 0;      // share of RTP packets sent after their successor (UDP)
  unsigned seed = 1;    // of the losses and swaps
  double change_at = 0; // seconds after the first RTP packet: the source changes (0: never)
  uint32_t ssrc_xor = 0;
  uint16_t seq_add = 0;
  uint32_t ts_add = 0;
  bool rtcp_after_change = true; // false: the camera's RTCP ends at the change
  bool strip_rtp_info = false;
  bool strip_server_port = false; // SETUP's answer over UDP names no server ports
  int late_start_ms = 0;          // the first packets of every stream but the first come this late (UDP)
  int lose_rtcp_ms = 0;           // the camera's RTCP is lost for this long after the first RTP packet (UDP)
  std::vector<std::string> junk;  // put in turn between interleaved frames
  int junk_every = 0;             // after every so many frames (0: never)
  std::string play_user;          // set: PLAY asks for this Basic login
  std::string play_pass;
  // Seconds after the first RTP packet from which the first stream's video
  // becomes one access unit that never ends (UDP): every packet from the
  // camera is replaced by endless_copies packets of a 1400-byte slice, all
  // with one timestamp and no marker (0: never).
  double endless_at = 0;
  int endless_copies = 40;

  // What it did; any thread may read.
  std::atomic<long> rtp{0};     // RTP packets from the camera
  std::atomic<long> dropped{0}; // of them, lost on purpose
  std::atomic<long> swapped{0};
  std::atomic<long> changed{0};  // sent with the new source
  std::atomic<long> junked{0};   // pieces of junk sent
  std::atomic<long> refused{0};  // PLAY with a wrong login
  std::atomic<long> asked{0};    // PLAY without a login, challenged
  std::atomic<long> accepted{0}; // service connections taken
  std::atomic<long> endless{0};  // pieces of the endless unit sent

  int port = 0; // where the service connects

  rtsp_proxy_t();
  ~rtsp_proxy_t();
  rtsp_proxy_t(const rtsp_proxy_t &) = delete;
  rtsp_proxy_t &operator=(const rtsp_proxy_t &) = delete;

  std::string url(const std::string &path = "/cam") const;
  void start();
  // Every request's method the service sent, in order.
  std::vector<std::string> methods();
  // The service's RTP ports (its client ports of SETUP over UDP), in order.
  std::vector<int> service_rtp_ports();

private:
  struct leg_t;
  struct link_t;
  void run();
  void serve(link_t &link, int fd);
  void from_service(link_t &link, std::string &item);
  void from_camera(link_t &link, std::string &item);
  void media_in(leg_t &leg, int fd);
  void send_rtp(leg_t &leg, const std::string &packet);
  bool changed_now(int64_t now_us);

  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::unique_ptr<link_t>> links_; // the proxy thread's
  std::mt19937 random_;                        // the proxy thread's
  int64_t first_rtp_us_ = 0;                   // the proxy thread's
  std::mutex lock_;                            // guards methods_ and service_ports_
  std::vector<std::string> methods_;
  std::vector<int> service_ports_;
};
