#include "receive/receive.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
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

struct receive_source_t {
  uint64_t id = 0;
  int fd = -1;
  bool tcp = false;
  batch_fn on_batch;
  message_fn on_message;
  closed_fn on_closed;
  sockaddr_storage peer{};
  socklen_t peer_len = 0;
  std::unique_ptr<interleaved_reader_t> reader;
  std::shared_ptr<stream_writer_t> writer;
  bool closed = false; // loop thread only
  bool dead = false;   // loop thread only: removed from within a handler
};

class receive_loop_t {
public:
  receive_loop_t(unsigned index, gint64 gap_us) : gap_us_(gap_us) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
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
          epoll_ctl(epoll_, EPOLL_CTL_DEL, own->second->fd, nullptr);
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
      epoll_ctl(epoll_, EPOLL_CTL_ADD, source->fd, &event);
    }
    adds_.clear();
    for (uint64_t id : removes_) {
      auto found = sources_.find(id);
      if (found == sources_.end())
        continue;
      if (!found->second->closed)
        epoll_ctl(epoll_, EPOLL_CTL_DEL, found->second->fd, nullptr);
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

  void drain_udp(receive_source_t &source, gint64 now) {
    std::array<datagram_t, BATCH> batch;
    while (!source.dead) {
      for (size_t i = 0; i < BATCH; i++) {
        msgs_[i].msg_hdr.msg_name = nullptr;
        msgs_[i].msg_hdr.msg_namelen = 0;
        msgs_[i].msg_hdr.msg_flags = 0;
      }
      int got = recvmmsg(source.fd, msgs_.data(), BATCH, MSG_DONTWAIT, nullptr);
      if (got <= 0)
        return;
      size_t count = 0;
      for (int i = 0; i < got; i++) {
        if ((msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
          truncated++;
          continue;
        }
        batch[count++] = {room_[i].data(), msgs_[i].msg_len, -1};
      }
      hand_over(source, batch.data(), count, now);
      if (static_cast<size_t>(got) < BATCH)
        return;
    }
  }

  void close_stream(receive_source_t &source, const std::string &reason) {
    if (source.closed)
      return;
    source.closed = true;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, source.fd, nullptr);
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

  void run() {
    std::array<epoll_event, MAX_EVENTS> events;
    bool writers_waiting = false;
    while (apply()) {
      // What a session read past its PLAY, before the loop took over.
      for (auto &source : fresh_)
        parse_stream(*source, g_get_monotonic_time());
      fresh_.clear();
      int n = epoll_wait(epoll_, events.data(), MAX_EVENTS, writers_waiting ? 5 : -1);
      gint64 now = g_get_monotonic_time();
      wakeups++;
      for (int i = 0; i < n; i++) {
        uint64_t id = events[i].data.u64;
        if (id == WAKE_ID) {
          uint64_t count = 0;
          ssize_t done = read(wake_, &count, sizeof count);
          (void)done;
          continue;
        }
        auto found = sources_.find(id);
        if (found == sources_.end())
          continue;
        std::shared_ptr<receive_source_t> source = found->second; // a handler may remove it
        if (source->tcp)
          drain_tcp(*source, now);
        else
          drain_udp(*source, now);
      }
      writers_waiting = false;
      for (auto &entry : sources_)
        if (entry.second->writer && !entry.second->closed && !entry.second->dead) {
          entry.second->writer->flush();
          writers_waiting = writers_waiting || entry.second->writer->pending();
        }
      if (gap_us_ > 0) {
        // Let packets gather: the next wake-up comes no sooner than the gap.
        gint64 until = now + gap_us_;
        timespec at{};
        at.tv_sec = static_cast<time_t>(until / G_USEC_PER_SEC);
        at.tv_nsec = static_cast<long>(until % G_USEC_PER_SEC) * 1000;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
      }
    }
  }

  gint64 gap_us_;
  int epoll_ = -1;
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
  std::array<char, STREAM_READ> stream_room_{};
};

receive_pool_t::receive_pool_t(unsigned threads, gint64 gap_us) {
  if (threads == 0)
    threads = std::max(1U, g_get_num_processors());
  for (unsigned i = 0; i < threads; i++)
    loops_.push_back(std::make_unique<receive_loop_t>(i, gap_us));
}

receive_pool_t::~receive_pool_t() = default;

uint64_t receive_pool_t::add_udp(int fd, size_t affinity, batch_fn on_batch, const sockaddr *peer,
                                 socklen_t peer_len) {
  auto source = std::make_shared<receive_source_t>();
  source->id = next_id_++;
  source->fd = fd;
  source->on_batch = std::move(on_batch);
  if (peer != nullptr && peer_len > 0 && peer_len <= sizeof source->peer) {
    memcpy(&source->peer, peer, peer_len);
    source->peer_len = peer_len;
  }
  set_nonblocking(fd);
  loops_[affinity % loops_.size()]->add(source);
  return source->id;
}

uint64_t receive_pool_t::add_tcp(int fd, size_t affinity, std::string already,
                                 const std::vector<uint8_t> &channels,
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
  uint64_t mask[2] = {0, 0};
  for (uint8_t channel : channels)
    mask[channel / 64] |= 1ULL << (channel % 64);
  source->reader->set_channels(mask[0], mask[1]);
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
  }
  return total;
}
