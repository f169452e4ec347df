// Receive loops: one thread per core, each owning a share of the cameras'
// sockets, reading them in batches (recvmmsg) and handing what arrived to the
// socket's handler on the loop's own thread.
//
// A loop that holds sockets wakes once per tick (RECEIVE_TICK_US by
// default; shorter while a socket fills its buffer) and drains every
// readable socket without waiting, so that a camera's packets are read a
// tick's worth at a time however they are spread: wake-ups follow the tick,
// not the packets, and each costs one sleep. A loop whose sockets stay empty
// waits for readiness instead.
//
// Sockets added with the same affinity go to the same loop (a camera's
// streams, whose handlers then share a thread and need no lock between
// them). Removal is synchronous: once remove() has returned, the socket's
// handlers are never called again and the socket can be closed. A handler
// may remove its own socket or another of its loop (the same affinity)
// without waiting; removing a socket of another loop waits for that loop, so
// two loops' handlers must not remove each other's. Handlers must not block.
#pragma once

#include <sys/socket.h>

#include <glib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "receive/interleaved.h"

// One datagram (UDP) or one interleaved frame (TCP; channel >= 0).
struct datagram_t {
  const uint8_t *data = nullptr;
  size_t size = 0;
  int channel = -1;
};

// A batch of datagrams from one socket, all read at arrival_us (monotonic
// time, µs). The data stays valid until the handler returns.
using batch_fn = std::function<void(const datagram_t *datagrams, size_t count, gint64 arrival_us)>;
// An RTSP message read on a TCP connection (answers to keep-alives, requests
// of the camera).
using message_fn = std::function<void(wire_message_t &message)>;
// The TCP connection ended (closed by the peer, failed, or cut off); said
// once, and nothing is read from it any more.
using closed_fn = std::function<void(const std::string &reason)>;

// Where the datagrams of a UDP socket may come from: an address, and a port
// where one is known (0: any). A socket whose source has a port is
// connected to it, so that the kernel itself turns others away; datagrams
// from anywhere else are dropped and told to on_foreign (on the loop's
// thread) with the address of the first of them. Without an address
// (length 0) every datagram is taken.
struct udp_source_t {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::function<void(const sockaddr_storage &from, size_t count)> on_foreign;
};

// Whether a datagram from from comes from source (its address, and its port
// unless that is 0).
bool udp_source_matches(const udp_source_t &source, const sockaddr_storage &from);

// The port of an IPv4 or IPv6 address, host order; and setting it.
uint16_t address_port(const sockaddr_storage &address);
void set_address_port(sockaddr_storage *address, uint16_t port);

struct receive_stats_t {
  uint64_t wakeups = 0;   // returns from waiting, all loops
  uint64_t datagrams = 0; // datagrams and frames handed to handlers
  uint64_t batches = 0;   // handler calls
  uint64_t truncated = 0; // datagrams larger than a receive buffer, dropped
  uint64_t foreign = 0;   // datagrams from another source than the one given, dropped
};

class receive_loop_t;

// The receive loops' tick, µs (receive.cpp says why).
constexpr gint64 RECEIVE_TICK_US = 40000;

class receive_pool_t {
public:
  // threads 0: one per core. tick_us: time between two wake-ups of a loop
  // (0: wake on every readiness).
  explicit receive_pool_t(unsigned threads = 0, gint64 tick_us = RECEIVE_TICK_US);
  ~receive_pool_t();
  receive_pool_t(const receive_pool_t &) = delete;
  receive_pool_t &operator=(const receive_pool_t &) = delete;

  unsigned threads() const { return static_cast<unsigned>(loops_.size()); }

  // Adds a UDP socket (not owned; made non-blocking). peer, when given, is
  // where send() sends to (the camera's RTCP port); source, where its
  // datagrams may come from (see udp_source_t). Returns the socket's id.
  uint64_t add_udp(int fd, size_t affinity, batch_fn on_batch, const sockaddr *peer = nullptr,
                   socklen_t peer_len = 0, udp_source_t source = {});

  // Adds the RTSP connection of a session that plays over TCP (not owned;
  // made non-blocking): frames of the given channels go to on_batch, other
  // bytes are parsed as RTSP messages (on_message) or skipped as junk.
  // already holds bytes the session read past the answer to its PLAY. The
  // writer is the connection's; the loop sends what waits in it.
  uint64_t add_tcp(int fd, size_t affinity, std::string already, const interleaved_channels_t &channels,
                   std::shared_ptr<stream_writer_t> writer, batch_fn on_batch, message_fn on_message,
                   closed_fn on_closed);

  // After it returns no handler of the socket runs or will run.
  void remove(uint64_t id);

  // Sends a datagram (UDP: to the peer given at add) or a frame on a
  // channel (TCP) through the socket id; any thread. False when it cannot.
  bool send(uint64_t id, const uint8_t *data, size_t size, int channel = -1);

  receive_stats_t stats() const;

private:
  std::vector<std::unique_ptr<receive_loop_t>> loops_;
  std::atomic<uint64_t> next_id_{1};
};

// Sets a socket's receive buffer to want bytes (beyond the system's limit
// when the process may) and returns what the kernel granted.
int set_receive_buffer(int fd, int want);

// The receive buffer asked for by sockets that carry media: a few key frames
// of a high-rate camera.
constexpr int MEDIA_RECEIVE_BUFFER = 2 * 1024 * 1024;
