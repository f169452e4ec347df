// A server of the tests' own that talks RTSP on a loopback port, for what
// no real camera does on demand.
#pragma once

#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A server of the test's own: accepts connections on a loopback port and
// answers each request with what respond returns (nothing: no answer).
// stream, when set, is called once after the answer to PLAY and writes
// whatever it likes to the connection.
struct tiny_server_t {
  int listener = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::function<std::string(const std::string &method, const std::string &request)> respond;
  std::function<void(int fd)> stream;
  // Guards methods and requests, which the server thread appends to while the test reads them.
  std::mutex lock;
  std::vector<std::string> methods;  // every request's method, in order
  std::vector<std::string> requests; // and the whole request
  std::atomic<int> hangups{0};       // connections the client closed
  // Monotonic time in microseconds of the latest hangup; 0 until there is one.
  std::atomic<gint64> hangup_at{0};

  bool six = false;

  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. Since
  // listen is called here, clients can already connect before start(); they wait in the backlog.
  explicit tiny_server_t(bool ipv6 = false) : six(ipv6) {
    listener = socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (six) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_loopback;
      bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
      socklen_t len = sizeof address;
      getsockname(listener, reinterpret_cast<sockaddr *>(&address), &len);
      port = ntohs(address.sin6_port);
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
      socklen_t len = sizeof address;
      getsockname(listener, reinterpret_cast<sockaddr *>(&address), &len);
      port = ntohs(address.sin_port);
    }
    listen(listener, 8);
  }
  // The thread is joined before the listener is closed, because run() polls that descriptor until
  // it sees stop.
  ~tiny_server_t() {
    stop = true;
    if (thread.joinable())
      thread.join();
    close(listener);
  }
  // An IPv6 address needs the brackets to keep its colons apart from the one before the port. The
  // path brings its own leading slash.
  std::string url(const std::string &path = "/x") const {
    return std::string("rtsp://") + (six ? "[::1]" : "127.0.0.1") + ":" + std::to_string(port) + path;
  }
  // Set respond and stream before this call: the new thread uses them without the lock.
  void start() {
    thread = std::thread([this] { run(); });
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> guard(lock);
    return methods;
  }
  std::vector<std::string> seen_requests() {
    std::lock_guard<std::mutex> guard(lock);
    return requests;
  }

  void run() {
    std::vector<int> clients;
    std::vector<std::string> buffers;
    while (!stop) {
      std::vector<pollfd> fds{{listener, POLLIN, 0}};
      for (int fd : clients)
        fds.push_back({fd, POLLIN, 0});
      // The 20 ms timeout bounds how long an idle server takes to notice stop.
      if (poll(fds.data(), fds.size(), 20) <= 0)
        continue;
      if ((fds[0].revents & POLLIN) != 0) {
        clients.push_back(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        buffers.emplace_back();
      }
      // fds[i] belongs to clients[i - 1], as the listener takes slot 0. A client accepted just
      // above has no entry in fds yet and is polled in the next round.
      for (size_t i = 1; i < fds.size(); i++) {
        if ((fds[i].revents & (POLLIN | POLLHUP)) == 0)
          continue;
        char room[4096];
        ssize_t got = read(fds[i].fd, room, sizeof room);
        if (got <= 0) {
          close(fds[i].fd);
          clients[i - 1] = -1;
          hangups++;
          hangup_at = g_get_monotonic_time();
          continue;
        }
        std::string &buffer = buffers[i - 1];
        buffer.append(room, static_cast<size_t>(got));
        size_t end;
        // One read may bring part of a request or several at once, so whole ones are cut off at
        // the blank line and the rest stays buffered.
        while ((end = buffer.find("\r\n\r\n")) != std::string::npos) {
          std::string request = buffer.substr(0, end + 4);
          buffer.erase(0, end + 4);
          std::string method = request.substr(0, request.find(' '));
          {
            // The lock is released before respond runs, so respond may itself call seen().
            std::lock_guard<std::mutex> guard(lock);
            methods.push_back(method);
            requests.push_back(request);
          }
          std::string answer = respond(method, request);
          if (!answer.empty())
            (void)!write(fds[i].fd, answer.data(), answer.size());
          // Runs on the server thread, so no other connection is served until stream returns.
          if (method == "PLAY" && stream)
            stream(fds[i].fd);
        }
      }
      // Closed clients are removed only now, so that the indexes held during the loop above, and
      // going backwards keeps the remaining ones valid.
      for (size_t i = clients.size(); i-- > 0;)
        if (clients[i] < 0) {
          clients.erase(clients.begin() + static_cast<long>(i));
          buffers.erase(buffers.begin() + static_cast<long>(i));
        }
    }
    // Connections still open at the stop are closed without counting as hangups.
    for (int fd : clients)
      close(fd);
  }
};

// The request must have the header in this spelling. For "CSeq: 12\r\n" the 6 skips the name and
// space, leaving "12".
inline std::string cseq_of(const std::string &request) {
  size_t at = request.find("CSeq: ");
  return request.substr(at + 6, request.find("\r\n", at) - at - 6);
}

// Each line in headers must end in \r\n, since the closing blank line follows directly.
inline std::string answer(const std::string &request, const std::string &status,
                          const std::string &headers = "", const std::string &body = "") {
  return "RTSP/1.0 " + status + "\r\nCSeq: " + cseq_of(request) + "\r\n" + headers +
         (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" + body;
}
