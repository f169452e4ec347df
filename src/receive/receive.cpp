#include "receive/receive.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>

namespace {

constexpr size_t BATCH = 32;           // datagrams read and handed over at once
constexpr size_t DATAGRAM_ROOM = 9216; // a jumbo Ethernet frame's worth
constexpr size_t STREAM_READ = size_t{64} * 1024;
constexpr int MAX_EVENTS = 64;
constexpr uint64_t WAKE_ID = 0;
constexpr uint64_t DATA_ID = UINT64_MAX; // the set of sockets, armed in the loop's own set
// How long an empty loop (or one whose sockets stayed empty) goes on ticking
// before it waits for readiness instead.
constexpr unsigned QUIET_TICKS = 50;
// A writer that could not send everything tries again this soon.
constexpr gint64 WRITER_RETRY_US = 5000;
// What the kernel charges a datagram's buffer beyond its bytes, about.
constexpr size_t DATAGRAM_CHARGE = 768;

void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0)
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

} // namespace

int set_receive_buffer(int fd, int want) {
  // As root the system's limit (net.core.rmem_max) does not apply.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  int granted = 0;
  socklen_t len = sizeof granted;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0)
    return 0;
  return granted / 2; // the kernel doubles the figure for its bookkeeping
}

bool udp_source_matches(const udp_source_t &source, const sockaddr_storage &from) {
  if (source.length == 0)
    return true;
  if (from.ss_family != source.address.ss_family)
    return false;
  if (from.ss_family == AF_INET) {
    const auto &want = reinterpret_cast<const sockaddr_in &>(source.address);
    const auto &got = reinterpret_cast<const sockaddr_in &>(from);
    return want.sin_addr.s_addr == got.sin_addr.s_addr &&
           (want.sin_port == 0 || want.sin_port == got.sin_port);
  }
  if (from.ss_family == AF_INET6) {
    const auto &want = reinterpret_cast<const sockaddr_in6 &>(source.address);
    const auto &got = reinterpret_cast<const sockaddr_in6 &>(from);
    return memcmp(&want.sin6_addr, &got.sin6_addr, sizeof want.sin6_addr) == 0 &&
           (want.sin6_port == 0 || want.sin6_port == got.sin6_port);
  }
  return false;
}

uint16_t address_port(const sockaddr_storage &address) {
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
}

void set_address_port(sockaddr_storage *address, uint16_t port) {
  if (address->ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6 *>(address)->sin6_port = htons(port);
  else
    reinterpret_cast<sockaddr_in *>(address)->sin_port = htons(port);
}

struct receive_source_t {
  uint64_t id = 0;
  int fd = -1;
  bool tcp = false;
  batch_fn on_batch;
  message_fn on_message;
  closed_fn on_closed;
  sockaddr_storage peer{};
  socklen_t peer_len = 0;
  udp_source_t source; // where its datagrams may come from (UDP)
  std::unique_ptr<interleaved_reader_t> reader;
  std::shared_ptr<stream_writer_t> writer;
  size_t buffer = 0;   // what the kernel may hold for the socket, bytes (UDP)
  bool closed = false; // loop thread only
  bool dead = false;   // loop thread only: removed from within a handler
};

class receive_loop_t {
public:
  receive_loop_t(unsigned index, gint64 tick_us) : tick_us_(tick_us) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    data_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = WAKE_ID;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    for (size_t i = 0; i < BATCH; i++) {
      iov_[i].iov_base = room_[i].data();
      iov_[i].iov_len = DATAGRAM_ROOM;
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
    thread_ = std::thread([this, index] {
      std::string name = "vidstow-recv" + std::to_string(index);
      pthread_setname_np(pthread_self(), name.c_str());
      run();
    });
  }

  ~receive_loop_t() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    poke();
    thread_.join();
    close(wake_);
    close(data_);
    close(epoll_);
  }

  void add(const std::shared_ptr<receive_source_t> &source) {
    std::lock_guard<std::mutex> guard(lock_);
    registry_[source->id] = source;
    adds_.push_back(source);
    requested_++;
    poke();
  }

  bool owns(uint64_t id) {
    std::lock_guard<std::mutex> guard(lock_);
    return registry_.count(id) != 0;
  }

  void remove(uint64_t id) {
    std::unique_lock<std::mutex> guard(lock_);
    auto found = registry_.find(id);
    if (found == registry_.end())
      return;
    registry_.erase(found);
    removes_.push_back(id);
    uint64_t wanted = ++requested_;
    if (std::this_thread::get_id() == thread_.get_id()) {
      // From a handler: the loop checks before every call, and the socket
      // leaves the epoll set now, before its owner may close it (and the
      // number be given to another socket).
      auto own = sources_.find(id);
      if (own != sources_.end()) {
        own->second->dead = true;
        if (!own->second->closed)
          epoll_ctl(data_, EPOLL_CTL_DEL, own->second->fd, nullptr);
        sources_.erase(own);
      }
      adds_.erase(
          std::remove_if(adds_.begin(), adds_.end(), [id](const auto &added) { return added->id == id; }),
          adds_.end());
      return;
    }
    poke();
    applied_cond_.wait(guard, [&] { return applied_ >= wanted; });
  }

  bool send(uint64_t id, const uint8_t *data, size_t size, int channel) {
    std::shared_ptr<receive_source_t> source;
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto found = registry_.find(id);
      if (found == registry_.end())
        return false;
      source = found->second;
    }
    if (source->tcp)
      return channel >= 0 && channel < 256 && source->writer &&
             source->writer->write_frame(static_cast<uint8_t>(channel), data, size);
    if (source->peer_len == 0)
      return false;
    return sendto(source->fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr *>(&source->peer),
                  source->peer_len) == static_cast<ssize_t>(size);
  }

  size_t size() {
    std::lock_guard<std::mutex> guard(lock_);
    return registry_.size();
  }

  std::atomic<uint64_t> wakeups{0};
  std::atomic<uint64_t> datagrams{0};
  std::atomic<uint64_t> batches{0};
  std::atomic<uint64_t> truncated{0};
  std::atomic<uint64_t> foreign{0};

private:
  void poke() const {
    uint64_t one = 1;
    ssize_t done = write(wake_, &one, sizeof one);
    (void)done;
  }

  // Takes in what was added and removed; false once the loop must end.
  bool apply() {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto &source : adds_) {
      sources_[source->id] = source;
      if (source->tcp)
        fresh_.push_back(source);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = source->id;
      epoll_ctl(data_, EPOLL_CTL_ADD, source->fd, &event);
    }
    adds_.clear();
    for (uint64_t id : removes_) {
      auto found = sources_.find(id);
      if (found == sources_.end())
        continue;
      if (!found->second->closed)
        epoll_ctl(data_, EPOLL_CTL_DEL, found->second->fd, nullptr);
      found->second->dead = true;
      sources_.erase(found);
    }
    removes_.clear();
    applied_ = requested_;
    applied_cond_.notify_all();
    return !stop_;
  }

  void hand_over(receive_source_t &source, const datagram_t *batch, size_t count, gint64 now) {
    if (count == 0 || source.dead)
      return;
    source.on_batch(batch, count, now);
    datagrams += count;
    batches++;
  }

  // Reads the socket dry; returns about what its datagrams took of its
  // buffer.
  size_t drain_udp(receive_source_t &source, gint64 now) {
    std::array<datagram_t, BATCH> batch;
    size_t charged = 0;
    while (!source.dead) {
      const bool filtered = source.source.length > 0;
      for (size_t i = 0; i < BATCH; i++) {
        msgs_[i].msg_hdr.msg_name = filtered ? &from_[i] : nullptr;
        msgs_[i].msg_hdr.msg_namelen = filtered ? sizeof from_[i] : 0;
        msgs_[i].msg_hdr.msg_flags = 0;
      }
      int got = recvmmsg(source.fd, msgs_.data(), BATCH, MSG_DONTWAIT, nullptr);
      if (got <= 0)
        return charged;
      size_t count = 0;
      size_t strangers = 0;
      int first_stranger = -1;
      for (int i = 0; i < got; i++) {
        charged += msgs_[i].msg_len + DATAGRAM_CHARGE;
        if (filtered && !udp_source_matches(source.source, from_[i])) {
          strangers++;
          if (first_stranger < 0)
            first_stranger = i;
          continue;
        }
        if ((msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
          truncated++;
          continue;
        }
        batch[count++] = {room_[i].data(), msgs_[i].msg_len, -1};
      }
      hand_over(source, batch.data(), count, now);
      if (strangers > 0) {
        foreign += strangers;
        if (!source.dead && source.source.on_foreign)
          source.source.on_foreign(from_[static_cast<size_t>(first_stranger)], strangers);
      }
      if (static_cast<size_t>(got) < BATCH)
        return charged;
    }
    return charged;
  }

  void close_stream(receive_source_t &source, const std::string &reason) {
    if (source.closed)
      return;
    source.closed = true;
    epoll_ctl(data_, EPOLL_CTL_DEL, source.fd, nullptr);
    if (!source.dead && source.on_closed)
      source.on_closed(reason);
  }

  void drain_tcp(receive_source_t &source, gint64 now) {
    while (!source.dead && !source.closed) {
      ssize_t got = read(source.fd, stream_room_.data(), stream_room_.size());
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        break;
      if (got <= 0) {
        parse_stream(source, now);
        close_stream(source, got == 0 ? "connection closed by the camera" : g_strerror(errno));
        return;
      }
      source.reader->feed(stream_room_.data(), static_cast<size_t>(got));
      parse_stream(source, now);
    }
  }

  void parse_stream(receive_source_t &source, gint64 now) {
    std::array<datagram_t, BATCH> batch;
    size_t count = 0;
    for (;;) {
      if (source.dead || source.closed)
        return;
      auto item = source.reader->next();
      if (item == interleaved_reader_t::item_t::data) {
        batch[count++] = {source.reader->payload(), source.reader->payload_size(), source.reader->channel()};
        if (count == BATCH) {
          hand_over(source, batch.data(), count, now);
          count = 0;
        }
        continue;
      }
      hand_over(source, batch.data(), count, now);
      count = 0;
      if (item == interleaved_reader_t::item_t::message) {
        if (!source.dead && source.on_message)
          source.on_message(source.reader->message());
        continue;
      }
      if (item == interleaved_reader_t::item_t::too_large)
        close_stream(source, source.reader->reason());
      return;
    }
  }

  // Sleeps once: until the next tick, or (armed) until a socket is
  // readable, or until a writer may send again; a poke ends the sleep at
  // once either way.
  void sleep_once(gint64 now, gint64 next_tick, bool readiness, bool writers_waiting) {
    if (readiness != armed_) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = DATA_ID;
      epoll_ctl(epoll_, readiness ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, data_, &event);
      armed_ = readiness;
    }
    std::array<epoll_event, 2> events;
    gint64 timeout_us = -1;
    if (!readiness)
      timeout_us = std::max<gint64>(0, next_tick - now);
    else if (writers_waiting)
      timeout_us = WRITER_RETRY_US;
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(timeout_us / G_USEC_PER_SEC);
    timeout.tv_nsec = static_cast<long>(timeout_us % G_USEC_PER_SEC) * 1000;
    int n = epoll_pwait2(epoll_, events.data(), static_cast<int>(events.size()),
                         timeout_us < 0 ? nullptr : &timeout, nullptr);
    for (int i = 0; i < n; i++)
      if (events[i].data.u64 == WAKE_ID) {
        uint64_t count = 0;
        ssize_t done = read(wake_, &count, sizeof count);
        (void)done;
      }
  }

  // Reads every readable socket without waiting; returns the largest share
  // of its receive buffer (in 1/1024ths) that one socket held.
  size_t drain_ready(gint64 now) {
    std::array<epoll_event, MAX_EVENTS> events;
    size_t fullest = 0;
    for (;;) {
      int n = epoll_wait(data_, events.data(), MAX_EVENTS, 0);
      for (int i = 0; i < n; i++) {
        auto found = sources_.find(events[i].data.u64);
        if (found == sources_.end())
          continue;
        std::shared_ptr<receive_source_t> source = found->second; // a handler may remove it
        if (source->tcp) {
          drain_tcp(*source, now);
          continue;
        }
        size_t charged = drain_udp(*source, now);
        if (source->buffer > 0)
          fullest = std::max(fullest, charged * 1024 / source->buffer);
      }
      if (n < MAX_EVENTS)
        return fullest;
    }
  }

  // The wake-up policy. With one camera or a few, packets come every few
  // milliseconds, and every sleep is a task switch (the dearest part of the
  // loop on a virtual machine): a loop that woke on readiness and then
  // slept out a 5 ms gap slept twice per wake-up, 138 times a second with
  // one camera, 42 % of its time. So a loop that holds sockets sleeps once
  // per wake-up, until its next tick, and then reads whatever its sockets
  // hold without waiting (one epoll_wait with no timeout finds the readable
  // ones): wake-ups follow the tick, whatever the packets and however many
  // cameras share the loop. Measured with the floor (receiving alone, one
  // 2 Mbit/s camera): 2.3 ms CPU and 25 task switches a second at a 40 ms
  // tick, 4.0 and 50 at 20 ms, 6.9 and 96 at 10 ms, 10.4 and 198 at 5 ms,
  // and 7.3 and 106 woken at every readiness; with ten cameras 0.8 ms and 5
  // per camera-second at 40 ms, 1.4 and 10 at 20 ms, 1.5 and 21 at 10 ms.
  // 40 ms costs at most one tick of latency, a fifth of a part; at 2 Mbit/s
  // a tick holds about ten kilobytes, and a key frame's burst fits the media
  // sockets' buffers many times over. (A gap in a stream waits two ticks
  // before it is given up: a swapped packet may come one read later.) A
  // socket that held a quarter of its buffer at a tick halves the next
  // ticks (down to an eighth) until they hold less again, so a fast camera
  // is read before its buffer overflows. A loop whose sockets stayed empty
  // for QUIET_TICKS (two seconds at the default tick; no socket, a camera
  // paused) waits for readiness instead of ticking; tick 0 always waits for
  // readiness.
  void run() {
    bool writers_waiting = false;
    gint64 tick = tick_us_;
    gint64 next_tick = 0;
    unsigned quiet = QUIET_TICKS;
    while (apply()) {
      // What a session read past its PLAY, before the loop took over.
      for (auto &source : fresh_)
        parse_stream(*source, g_get_monotonic_time());
      fresh_.clear();
      bool readiness = tick_us_ == 0 || quiet >= QUIET_TICKS;
      gint64 now = g_get_monotonic_time();
      sleep_once(now, next_tick, readiness, writers_waiting);
      now = g_get_monotonic_time();
      wakeups++;
      uint64_t before = datagrams;
      size_t fullest = drain_ready(now);
      quiet = datagrams != before ? 0 : std::min(quiet + 1, QUIET_TICKS);
      if (tick_us_ > 0) {
        tick = fullest >= 256 ? std::max(tick / 2, tick_us_ / 8) : std::min(tick * 2, tick_us_);
        // Ticks keep their pace; a loop that fell behind starts again from now.
        if (readiness || now >= next_tick + tick)
          next_tick = now + tick;
        else if (now >= next_tick)
          next_tick += tick;
      }
      writers_waiting = false;
      for (auto &entry : sources_)
        if (entry.second->writer && !entry.second->closed && !entry.second->dead) {
          entry.second->writer->flush();
          writers_waiting = writers_waiting || entry.second->writer->pending();
        }
    }
  }

  gint64 tick_us_;
  int epoll_ = -1;     // where the loop sleeps: the wake-up eventfd, and data_ when armed
  int data_ = -1;      // the sockets
  bool armed_ = false; // loop thread only
  int wake_ = -1;
  std::thread thread_;
  std::mutex lock_; // guards what follows up to sources_
  std::condition_variable applied_cond_;
  std::unordered_map<uint64_t, std::shared_ptr<receive_source_t>> registry_;
  std::vector<std::shared_ptr<receive_source_t>> adds_;
  std::vector<uint64_t> removes_;
  uint64_t requested_ = 0;
  uint64_t applied_ = 0;
  bool stop_ = false;
  // Loop thread only.
  std::unordered_map<uint64_t, std::shared_ptr<receive_source_t>> sources_;
  std::vector<std::shared_ptr<receive_source_t>> fresh_;
  std::array<std::array<uint8_t, DATAGRAM_ROOM>, BATCH> room_{};
  std::array<iovec, BATCH> iov_{};
  std::array<mmsghdr, BATCH> msgs_{};
  std::array<sockaddr_storage, BATCH> from_{};
  std::array<char, STREAM_READ> stream_room_{};
};

receive_pool_t::receive_pool_t(unsigned threads, gint64 tick_us) {
  if (threads == 0)
    threads = std::max(1U, g_get_num_processors());
  for (unsigned i = 0; i < threads; i++)
    loops_.push_back(std::make_unique<receive_loop_t>(i, tick_us));
}

receive_pool_t::~receive_pool_t() = default;

uint64_t receive_pool_t::add_udp(int fd, size_t affinity, batch_fn on_batch, const sockaddr *peer,
                                 socklen_t peer_len, udp_source_t from) {
  auto source = std::make_shared<receive_source_t>();
  source->id = next_id_++;
  source->fd = fd;
  source->on_batch = std::move(on_batch);
  if (from.length > sizeof from.address)
    from.length = 0;
  // A known port: the kernel turns away every other sender (what came
  // before is still filtered here).
  if (from.length > 0 && address_port(from.address) != 0 &&
      connect(fd, reinterpret_cast<const sockaddr *>(&from.address), from.length) != 0)
    g_debug("receive: a media socket cannot be connected to its source (%s); filtered here alone",
            g_strerror(errno));
  source->source = std::move(from);
  if (peer != nullptr && peer_len > 0 && peer_len <= sizeof source->peer) {
    memcpy(&source->peer, peer, peer_len);
    source->peer_len = peer_len;
  }
  int buffer = 0;
  socklen_t len = sizeof buffer;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, &len) == 0 && buffer > 0)
    source->buffer = static_cast<size_t>(buffer);
  set_nonblocking(fd);
  loops_[affinity % loops_.size()]->add(source);
  return source->id;
}

uint64_t receive_pool_t::add_tcp(int fd, size_t affinity, std::string already,
                                 const interleaved_channels_t &channels,
                                 std::shared_ptr<stream_writer_t> writer, batch_fn on_batch,
                                 message_fn on_message, closed_fn on_closed) {
  auto source = std::make_shared<receive_source_t>();
  source->id = next_id_++;
  source->fd = fd;
  source->tcp = true;
  source->on_batch = std::move(on_batch);
  source->on_message = std::move(on_message);
  source->on_closed = std::move(on_closed);
  source->writer = std::move(writer);
  source->reader = std::make_unique<interleaved_reader_t>();
  source->reader->set_channels(channels);
  source->reader->feed(already.data(), already.size());
  set_nonblocking(fd);
  loops_[affinity % loops_.size()]->add(source);
  return source->id;
}

void receive_pool_t::remove(uint64_t id) {
  for (auto &loop : loops_)
    if (loop->owns(id)) {
      loop->remove(id);
      return;
    }
}

bool receive_pool_t::send(uint64_t id, const uint8_t *data, size_t size, int channel) {
  for (auto &loop : loops_)
    if (loop->owns(id))
      return loop->send(id, data, size, channel);
  return false;
}

receive_stats_t receive_pool_t::stats() const {
  receive_stats_t total;
  for (const auto &loop : loops_) {
    total.wakeups += loop->wakeups;
    total.datagrams += loop->datagrams;
    total.batches += loop->batches;
    total.truncated += loop->truncated;
    total.foreign += loop->foreign;
  }
  return total;
}
