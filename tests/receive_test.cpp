// Receive loops on real sockets: batches, removal, sending, and the
// interleaved media of a TCP connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "receive/receive.h"

namespace {

// Polls the condition every 5 ms until it holds or the time is up. The condition is looked at
// before the clock, so one that already holds succeeds whatever the limit. The steady clock keeps
// the limit right when the system time is set meanwhile.
bool wait_until(const std::function<bool()> &cond, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A UDP socket bound on loopback, and its address.
struct udp_t {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  udp_t() {
    // The port stays 0 here, so the kernel picks a free one at bind; getsockname then puts the
    // real port into address, which send_to needs of its target.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    socklen_t len = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &len);
  }
  ~udp_t() { close(fd); }
  void send_to(const udp_t &to, const std::string &bytes) const {
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to.address),
           sizeof to.address);
  }
};

// A socket of the pool that counts the datagrams it is handed, and a sender
// to it; removed from the pool when it goes.
struct counted_udp_t {
  // Held by reference and used again in the destructor, so the pool must be declared before this
  // object and outlive it.
  receive_pool_t &pool;
  udp_t sender;
  udp_t socket;
  std::atomic<int> count{0};
  uint64_t id = 0;
  // buffer: the socket's receive buffer, bytes (0: the system's).
  explicit counted_udp_t(receive_pool_t &owner, int buffer = 0) : pool(owner) {
    // Set before the socket joins the pool, so that the size holds from the first datagram the
    // loop reads.
    if (buffer > 0)
      setsockopt(socket.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // The handler captures this, so the object must stay at its address while registered; that is
    // why copying is deleted below.
    id = pool.add_udp(socket.fd, 0,
                      [this](const datagram_t *, size_t n, gint64) { count += static_cast<int>(n); });
  }
  // The destructor's body runs before the members are destroyed, so the socket leaves the pool
  // while its descriptor is still open and count still exists.
  ~counted_udp_t() { pool.remove(id); }
  counted_udp_t(const counted_udp_t &) = delete;
  counted_udp_t &operator=(const counted_udp_t &) = delete;
  void send(const std::string &bytes) const { sender.send_to(socket, bytes); }
};

// Two sockets are fed at once, then one is removed while the other goes on. The counters are
// atomic and the list is under a lock because the handlers run on the pool's threads while the
// test reads from its own.
TEST(ReceiveLoop, HandsOverEveryDatagramInBatchesAndNoneAfterRemoval) {
  receive_pool_t pool(2, 5000);
  udp_t sender;
  udp_t a;
  udp_t b;
  std::atomic<int> count_a{0};
  std::atomic<int> count_b{0};
  std::atomic<int> batches{0};
  std::mutex lock;
  std::vector<std::string> seen;
  uint64_t id_a = pool.add_udp(a.fd, 0, [&](const datagram_t *d, size_t n, gint64 arrival) {
    EXPECT_GT(arrival, 0);
    batches++;
    std::lock_guard<std::mutex> guard(lock);
    for (size_t i = 0; i < n; i++)
      seen.emplace_back(reinterpret_cast<const char *>(d[i].data), d[i].size);
    // Raised only after the batch is in seen: a test thread that reads 200 here finds all 200
    // strings stored.
    count_a += static_cast<int>(n);
  });
  uint64_t id_b =
      pool.add_udp(b.fd, 1, [&](const datagram_t *, size_t n, gint64) { count_b += static_cast<int>(n); });
  ASSERT_NE(id_a, id_b);
  for (int i = 0; i < 200; i++)
    sender.send_to(a, "packet " + std::to_string(i));
  for (int i = 0; i < 50; i++)
    sender.send_to(b, std::string(1400, 'b'));
  ASSERT_TRUE(wait_until([&] { return count_a == 200 && count_b == 50; }, 5));
  {
    std::lock_guard<std::mutex> guard(lock);
    for (int i = 0; i < 200; i++)
      ASSERT_EQ(seen[static_cast<size_t>(i)], "packet " + std::to_string(i));
  }
  // Sent at once, they come in a few batches, not one call each.
  EXPECT_LT(batches.load(), 40);
  pool.remove(id_a);
  // Once remove has returned the socket is the caller's again.
  for (int i = 0; i < 20; i++)
    sender.send_to(a, "late");
  // A datagram to the socket that stays shows that the pool still reads after the removal: b goes
  // from 50 to 51.
  sender.send_to(b, "still");
  ASSERT_TRUE(wait_until([&] { return count_b == 51; }, 5));
  // That nothing comes cannot be waited for as a condition, so the test gives the loops 50 ms, ten
  // ticks of 5000 µs, to do wrong.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count_a.load(), 200);
  char room[64];
  // The 4 bytes are "late", still queued in the socket because no loop took it. MSG_DONTWAIT makes
  // an empty queue fail the test rather than hang it.
  EXPECT_EQ(recv(a.fd, room, sizeof room, MSG_DONTWAIT), 4);
  pool.remove(id_b);
}

TEST(ReceiveLoop, AHandlerMayRemoveItsOwnSocket) {
  receive_pool_t pool(1, 0);
  udp_t sender;
  udp_t a;
  std::atomic<int> calls{0};
  std::atomic<uint64_t> id{0};
  // The datagram is sent only after this assignment, so the handler finds the real id and not 0.
  id = pool.add_udp(a.fd, 0, [&](const datagram_t *, size_t, gint64) {
    pool.remove(id);
    // Counted after remove has returned: seeing 1 also proves that a removal from inside the
    // handler does not wait for that same handler to end.
    calls++;
  });
  sender.send_to(a, "one");
  ASSERT_TRUE(wait_until([&] { return calls == 1; }, 5));
  sender.send_to(a, "two");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), 1);
}

TEST(ReceiveLoop, ASocketItsHandlerRemovedAndClosedLeavesNoTrace) {
  // A camera freed from its own handler closes its socket at once; the next
  // socket may get the same number and must be read all the same.
  receive_pool_t pool(1, 0);
  udp_t sender;
  auto first = std::make_unique<udp_t>();
  std::unique_ptr<udp_t> second;
  std::atomic<int> second_count{0};
  std::atomic<int> second_fd{-1};
  uint64_t first_id = 0;
  first_id = pool.add_udp(first->fd, 0, [&](const datagram_t *, size_t, gint64) {
    // Only the first call swaps the sockets; a further one would find first already null.
    if (second != nullptr)
      return;
    int number = first->fd;
    // The handler goes on using its captures after this call, so the pool has to keep a running
    // handler alive until it returns, even once its socket is removed.
    pool.remove(first_id);
    first.reset();
    second = std::make_unique<udp_t>();
    // POSIX gives a new descriptor the lowest free number, which is the one just closed. Without
    // this reuse the test would not exercise its case.
    EXPECT_EQ(second->fd, number);
    pool.add_udp(second->fd, 0,
                 [&](const datagram_t *, size_t n, gint64) { second_count += static_cast<int>(n); });
    // Stored last: the test thread waits for this atomic before it touches second, which the
    // handler fills on the loop's thread.
    second_fd = second->fd;
  });
  sender.send_to(*first, "one");
  ASSERT_TRUE(wait_until([&] { return second_fd >= 0; }, 5));
  sender.send_to(*second, "two");
  EXPECT_TRUE(wait_until([&] { return second_count == 1; }, 2));
}

// Voluntary context switches of the receive loop's thread so far (each a
// sleep), or -1 when it is not found.
long loop_sleeps(const std::string &name) {
  GDir *dir = g_dir_open("/proc/self/task", 0, nullptr);
  if (dir == nullptr)
    return -1;
  long found = -1;
  while (const gchar *tid = g_dir_read_name(dir)) {
    std::string base = std::string("/proc/self/task/") + tid;
    g_autofree gchar *comm = nullptr;
    g_autofree gchar *status = nullptr;
    // A thread may end between the listing and the reading, and is then passed over. The kernel
    // ends comm with a newline, which g_strstrip takes off before the comparison.
    if (!g_file_get_contents((base + "/comm").c_str(), &comm, nullptr, nullptr) || g_strstrip(comm) != name ||
        !g_file_get_contents((base + "/status").c_str(), &status, nullptr, nullptr))
      continue;
    // The newline in front keeps the search from matching inside "nonvoluntary_ctxt_switches:",
    // which ends in the same words.
    const char *line = strstr(status, "\nvoluntary_ctxt_switches:");
    if (line != nullptr)
      found = strtol(line + strlen("\nvoluntary_ctxt_switches:"), nullptr, 10);
  }
  g_dir_close(dir);
  return found;
}

TEST(ReceiveLoop, WakesUpByTheTickNotByThePacketAndSleepsOncePerWakeUp) {
  // Three packets every 30 ms, as a camera's frames come: a loop with a
  // tick wakes at most once per tick, one without wakes at every burst;
  // either way each wake-up costs the thread one sleep, not two (a wait for
  // readiness after a timed sleep).
  for (gint64 tick : {gint64{0}, gint64{10000}, gint64{20000}}) {
    SCOPED_TRACE(tick);
    receive_pool_t pool(1, tick);
    counted_udp_t a(pool);
    std::atomic<int> &count = a.count;
    a.send("p");
    ASSERT_TRUE(wait_until([&] { return count == 1; }, 5));
    // Both baselines are taken after the first datagram has arrived, so that the start of the loop
    // is not counted.
    uint64_t before = pool.stats().wakeups;
    long sleeps_before = loop_sleeps("vidstow-recv0");
    ASSERT_GE(sleeps_before, 0);
    gint64 started = g_get_monotonic_time();
    for (int i = 0; i < 20; i++) {
      for (int j = 0; j < 3; j++)
        a.send("p");
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // The first datagram and 20 bursts of 3 make 61.
    ASSERT_TRUE(wait_until([&] { return count == 61; }, 5));
    gint64 elapsed = g_get_monotonic_time() - started;
    uint64_t wakeups = pool.stats().wakeups - before;
    long sleeps = loop_sleeps("vidstow-recv0") - sleeps_before;
    // Without a tick each of the 20 bursts must wake the loop. With one, the limit follows the
    // time really spent: 600 ms at a tick of 20000 µs gives 30, and 3 more for the edges of the
    // measurement.
    if (tick == 0)
      EXPECT_GE(wakeups, 20U);
    else
      EXPECT_LE(wakeups, static_cast<uint64_t>(elapsed / tick) + 3) << elapsed << " µs";
    EXPECT_LE(sleeps, static_cast<long>(wakeups) + 3) << wakeups << " wake-ups";
  }
}

// Only the wake-ups are checked, not how many datagrams arrive, so losses on a busy machine do not
// fail the test. A burst is 28,000 bytes, and up to ten of them fit in one 20 ms tick: 280,000
// bytes, far beyond the buffer asked for.
TEST(ReceiveLoop, TicksFasterWhileASocketFillsItsBuffer) {
  // 20 datagrams of 1400 bytes every 2 ms into a 64 KiB buffer: one 20 ms
  // tick would find it overflowing; the loop reads it far more often.
  const gint64 tick = 20000;
  receive_pool_t pool(1, tick);
  counted_udp_t a(pool, 64 * 1024);
  std::atomic<int> &count = a.count;
  a.send("p");
  ASSERT_TRUE(wait_until([&] { return count == 1; }, 5));
  uint64_t before = pool.stats().wakeups;
  gint64 started = g_get_monotonic_time();
  const std::string payload(1400, 'f');
  while (g_get_monotonic_time() - started < 600000) {
    for (int i = 0; i < 20; i++)
      a.send(payload);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  gint64 elapsed = g_get_monotonic_time() - started;
  uint64_t wakeups = pool.stats().wakeups - before;
  // At least one and a half times the wake-ups of the plain tick: 600 ms makes 30 ticks, so 45 are
  // needed.
  EXPECT_GE(wakeups, static_cast<uint64_t>(elapsed / tick) * 3 / 2) << elapsed << " µs";
}

TEST(ReceiveLoop, ALoopWhoseSocketsStayEmptyStopsTickingAndStillReads) {
  receive_pool_t pool(1, 10000);
  counted_udp_t a(pool);
  std::atomic<int> &count = a.count;
  a.send("p");
  ASSERT_TRUE(wait_until([&] { return count == 1; }, 5));
  // Ticking, it would wake ten times in any 100 ms; gone quiet, not once.
  uint64_t seen = pool.stats().wakeups;
  gint64 since = g_get_monotonic_time();
  // Every change of the counter restarts the 300 ms, which is 30 ticks of 10 ms. The loop must
  // therefore go that long without a single wake-up, within 5 s in all.
  ASSERT_TRUE(wait_until(
      [&] {
        uint64_t now = pool.stats().wakeups;
        if (now != seen) {
          seen = now;
          since = g_get_monotonic_time();
        }
        return g_get_monotonic_time() - since > 300000;
      },
      5));
  // The quiet loop must still be woken by the socket itself, with no tick left to find the
  // datagram.
  a.send("p");
  EXPECT_TRUE(wait_until([&] { return count == 2; }, 2));
}

TEST(ReceiveLoop, SendsToThePeerGivenAndReadsBuffersAsGranted) {
  receive_pool_t pool(1);
  udp_t camera;
  udp_t ours;
  EXPECT_GE(set_receive_buffer(ours.fd, MEDIA_RECEIVE_BUFFER), 200 * 1024);
  // The handler does nothing, as this socket is there for sending: the address given last is the
  // peer that pool.send writes to for this id.
  uint64_t id = pool.add_udp(
      ours.fd, 0, [](const datagram_t *, size_t, gint64) {},
      reinterpret_cast<const sockaddr *>(&camera.address), sizeof camera.address);
  const uint8_t report[8] = {0x80, 201, 0, 1, 1, 2, 3, 4};
  ASSERT_TRUE(pool.send(id, report, sizeof report));
  uint8_t room[16];
  // A report that never comes fails the recv after 2 s instead of blocking the test for good.
  timeval wait{2, 0};
  setsockopt(camera.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  EXPECT_EQ(recv(camera.fd, room, sizeof room, 0), 8);
  EXPECT_EQ(room[1], 201);
  pool.remove(id);
}

// The datagrams come in the order sent, so the small one behind the 20,000 bytes shows that the
// drop costs only the oversized one. The count of 2 is the 9000 bytes and "after".
TEST(ReceiveLoop, DropsAndCountsDatagramsLargerThanAJumboFrame) {
  receive_pool_t pool(1);
  udp_t sender;
  udp_t a;
  std::atomic<int> count{0};
  std::atomic<size_t> largest{0};
  uint64_t id = pool.add_udp(a.fd, 0, [&](const datagram_t *d, size_t n, gint64) {
    for (size_t i = 0; i < n; i++)
      largest = std::max(largest.load(), d[i].size);
    count += static_cast<int>(n);
  });
  sender.send_to(a, std::string(9000, 'j'));
  sender.send_to(a, std::string(20000, 'x'));
  sender.send_to(a, "after");
  ASSERT_TRUE(wait_until([&] { return count == 2; }, 5));
  EXPECT_EQ(largest.load(), 9000U);
  EXPECT_EQ(pool.stats().truncated, 1U);
  pool.remove(id);
}

// A socket given a source takes datagrams from it alone: from its address,
// and from its port where one is given (the socket is then connected); the
// others are dropped, counted and told with their sender.
TEST(ReceiveLoop, TakesDatagramsFromTheSourceGivenAlone) {
  struct source_case_t {
    const char *name;
    bool with_port;
    const char *stranger; // address of a sender that is not the source
  };
  const source_case_t cases[] = {
      {"address and port, another address", true, "127.0.0.2"},
      {"address and port, another port", true, "127.0.0.1"},
      {"address alone, another address", false, "127.0.0.3"},
  };
  receive_pool_t pool(1);
  for (const source_case_t &c : cases) {
    SCOPED_TRACE(c.name);
    udp_t camera;
    udp_t ours;
    int stranger = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, c.stranger, &from.sin_addr);
    ASSERT_EQ(bind(stranger, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
    socklen_t len = sizeof from;
    getsockname(stranger, reinterpret_cast<sockaddr *>(&from), &len);
    udp_source_t source;
    memcpy(&source.address, &camera.address, sizeof camera.address);
    // A port of 0 in the source stands for any port, which leaves the address alone to be
    // compared.
    if (!c.with_port)
      reinterpret_cast<sockaddr_in *>(&source.address)->sin_port = 0;
    source.length = sizeof camera.address;
    std::mutex lock;
    std::vector<std::string> taken;
    std::vector<std::string> told;
    std::atomic<size_t> foreign{0};
    source.on_foreign = [&](const sockaddr_storage &sender, size_t count) {
      std::lock_guard<std::mutex> guard(lock);
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(sender).sin_addr, text, sizeof text);
      told.emplace_back(text);
      foreign += count;
    };
    uint64_t id = pool.add_udp(
        ours.fd, 0,
        [&](const datagram_t *d, size_t n, gint64) {
          std::lock_guard<std::mutex> guard(lock);
          for (size_t i = 0; i < n; i++)
            taken.emplace_back(reinterpret_cast<const char *>(d[i].data), d[i].size);
        },
        nullptr, 0, source);
    // Each forged datagram goes out before a genuine one, so the strangers' are mixed in among the
    // camera's and not merely at the end.
    for (int i = 0; i < 3; i++) {
      sendto(stranger, "forged", 6, 0, reinterpret_cast<const sockaddr *>(&ours.address),
             sizeof ours.address);
      camera.send_to(ours, "media" + std::to_string(i));
    }
    ASSERT_TRUE(wait_until(
        [&] {
          std::lock_guard<std::mutex> guard(lock);
          return taken.size() == 3;
        },
        5));
    {
      std::lock_guard<std::mutex> guard(lock);
      EXPECT_EQ(taken, (std::vector<std::string>{"media0", "media1", "media2"}));
      // Connected to the port: the kernel turns the stranger away itself.
      if (c.with_port) {
        EXPECT_EQ(foreign.load(), 0U);
      } else {
        EXPECT_EQ(foreign.load(), 3U);
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told.front(), c.stranger);
      }
    }
    // Removed in every round, before the lock and the vectors that the handlers capture go out of
    // scope.
    pool.remove(id);
    close(stranger);
  }
  sockaddr_storage any{};
  udp_source_t none;
  // A source left as constructed sets no limit: it matches whatever the sender is.
  EXPECT_TRUE(udp_source_matches(none, any));
}

// Builds one interleaved frame: a dollar sign, the channel, the payload's length in two bytes with
// the high one first, then the payload. A payload of 1000 bytes gets the length bytes 3 and 232;
// more than 65,535 would not fit.
std::string frame(int channel, const std::string &payload) {
  std::string out = "$";
  out += static_cast<char>(channel);
  out += static_cast<char>(payload.size() >> 8);
  out += static_cast<char>(payload.size() & 0xff);
  return out + payload;
}

TEST(ReceiveLoop, ReadsInterleavedFramesAndMessagesOverTcp) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  receive_pool_t pool(1);
  std::mutex lock;
  std::vector<int> per_channel(4, 0);
  std::vector<int> codes;
  std::string closed;
  auto writer = std::make_shared<stream_writer_t>(pair[0]);
  // The frame "early" stands for bytes read from the connection before the pool took it over; they
  // must be handled ahead of what the socket gives.
  uint64_t id = pool.add_tcp(
      pair[0], 0, frame(0, "early"), {0, 1}, writer,
      [&](const datagram_t *d, size_t n, gint64) {
        std::lock_guard<std::mutex> guard(lock);
        for (size_t i = 0; i < n; i++)
          per_channel[static_cast<size_t>(d[i].channel)]++;
      },
      [&](wire_message_t &m) {
        std::lock_guard<std::mutex> guard(lock);
        codes.push_back(m.code);
      },
      [&](const std::string &reason) {
        std::lock_guard<std::mutex> guard(lock);
        closed = reason;
      });
  std::string stream;
  // Frames, stray bytes and a response share one stream. The "junk" after each frame on channel 1
  // belongs to no frame or message, and the reader has to find the next frame behind it.
  for (int i = 0; i < 100; i++) {
    stream += frame(0, std::string(1000, 'v'));
    if (i % 10 == 0)
      stream += frame(1, "rr") + "junk";
    if (i == 50)
      stream += "RTSP/1.0 200 OK\r\nCSeq: 7\r\n\r\n";
  }
  ASSERT_EQ(write(pair[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  // Frames written by others go out whole through the writer.
  const uint8_t report[4] = {1, 2, 3, 4};
  ASSERT_TRUE(pool.send(id, report, sizeof report, 1));
  char room[16];
  // 8 bytes are the 4 of the header and the 4 of the report. The expected header is built with an
  // explicit length because it holds a zero byte.
  ASSERT_EQ(read(pair[1], room, 8), 8);
  EXPECT_EQ(std::string(room, 4), std::string("$\x01\x00\x04", 4));
  // Closing the camera's end brings the end of the stream after all that was written, so once the
  // reason is set the counts below are final.
  close(pair[1]);
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard<std::mutex> guard(lock);
        return !closed.empty();
      },
      5));
  std::lock_guard<std::mutex> guard(lock);
  // The 100 video frames and the early one; channel 1 gets a frame at every tenth i from 0 to 90,
  // which makes 10.
  EXPECT_EQ(per_channel[0], 101);
  EXPECT_EQ(per_channel[1], 10);
  EXPECT_EQ(codes, std::vector<int>{200});
  EXPECT_EQ(closed, "connection closed by the camera");
  pool.remove(id);
  close(pair[0]);
}

} // namespace
