#pragma once
// Loopback load for the proxy benchmarks: plain blocking sockets on threads of
// their own, so every proxy under test (and the bare connection) sees the
// same traffic and the measured process allocates nothing for it.
//   throughput: `total` bytes over N connections to a sink that acknowledges
//               what it read (no half close needed, which WebSocket lacks)
//   latency:    a 64-byte request echoed back, on fresh and on open connections
// A proxy port of 0 means straight to the server.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace tavik::bench {

[[noreturn]] inline void die(const char* what) {
  std::fprintf(stderr, "bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

inline int listen_socket(std::uint16_t& port, int backlog = 4096) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) die("listen");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

inline int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) die("write");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

inline void read_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) die("read (connection closed early)");
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

// SOCKS5 CONNECT to 127.0.0.1:port through the proxy on `fd`, one step at a
// time as every client must (some proxies refuse a pipelined request).
inline void socks5(int fd, std::uint16_t port) {
  char hello[] = {5, 1, 0};
  write_all(fd, hello, sizeof hello);
  char choice[2];
  read_exact(fd, choice, 2);
  if (choice[1] != 0) die("socks5 method refused");
  char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  write_all(fd, req, sizeof req);
  char reply[10];
  read_exact(fd, reply, sizeof reply);
  if (reply[1] != 0) die("socks5 connect refused");
}

inline int open_connection(std::uint16_t proxy, std::uint16_t target) {
  if (proxy == 0) return connect_to(target);
  int fd = connect_to(proxy);
  socks5(fd, target);
  return fd;
}

// A server on its own threads, one per connection: `serve` runs for each.
class Server {
 public:
  explicit Server(std::function<void(int)> serve) : serve_(std::move(serve)) {
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) return;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        threads_.emplace_back(serve_, c);
      }
    });
  }
  ~Server() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : threads_) t.join();
    ::close(fd_);
  }
  std::uint16_t port = 0;

 private:
  std::function<void(int)> serve_;
  int fd_ = listen_socket(port);
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Reads an 8-byte length and that many bytes, then answers one byte.
inline void sink(int c) {
  std::vector<char> buf(1 << 20);
  unsigned char head[8];
  if (::recv(c, head, sizeof head, MSG_WAITALL) == sizeof head) {
    std::uint64_t left = 0;
    for (unsigned char b : head) left = left << 8 | b;
    while (left > 0) {
      ssize_t n = ::read(c, buf.data(), std::min<std::uint64_t>(left, buf.size()));
      if (n <= 0) break;
      left -= static_cast<std::uint64_t>(n);
    }
    if (left == 0) write_all(c, "k", 1);
  }
  while (::read(c, buf.data(), buf.size()) > 0) {}
  ::close(c);
}

inline void echo(int c) {
  char buf[4096];
  ssize_t n;
  while ((n = ::read(c, buf, sizeof buf)) > 0) write_all(c, buf, static_cast<std::size_t>(n));
  ::close(c);
}

// Sends `total` bytes spread over `connections` connections at once to a
// sink; MiB/s.
inline double throughput(std::uint16_t proxy, std::uint16_t sink_port, std::size_t total, int connections) {
  using namespace std::chrono;
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) fds.push_back(open_connection(proxy, sink_port));
  std::size_t each = total / static_cast<std::size_t>(connections);
  auto start = steady_clock::now();
  std::vector<std::thread> writers;
  for (int fd : fds)
    writers.emplace_back([fd, each] {
      char head[8];
      for (int i = 0; i < 8; ++i) head[i] = static_cast<char>(static_cast<std::uint64_t>(each) >> (56 - 8 * i));
      write_all(fd, head, sizeof head);
      std::vector<char> chunk(1 << 20, 'x');
      for (std::size_t sent = 0; sent < each; sent += chunk.size())
        write_all(fd, chunk.data(), std::min(chunk.size(), each - sent));
      char ack;
      read_exact(fd, &ack, 1);  // the sink has read everything
    });
  for (auto& w : writers) w.join();
  double seconds = duration<double>(steady_clock::now() - start).count();
  for (int fd : fds) ::close(fd);
  return static_cast<double>(each * static_cast<std::size_t>(connections)) / (1 << 20) / seconds;
}

inline double median(std::vector<double>& v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

struct Latency {
  double fresh_us = 0;  // connect (and SOCKS handshake), request, answer
  double open_us = 0;   // request and answer on an open connection
};

// Medians for a 64-byte request and its echo.
inline Latency latency(std::uint16_t proxy, std::uint16_t echo_port, int fresh_rounds = 300, int open_rounds = 2000) {
  using namespace std::chrono;
  char msg[64] = "GET /small HTTP/1.1\r\nHost: bench\r\n\r\n";
  char back[64];
  std::vector<double> fresh, open;
  for (int i = 0; i < fresh_rounds; ++i) {
    auto t0 = steady_clock::now();
    int fd = open_connection(proxy, echo_port);
    write_all(fd, msg, sizeof msg);
    read_exact(fd, back, sizeof back);
    fresh.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
    ::close(fd);
  }
  int fd = open_connection(proxy, echo_port);
  for (int i = 0; i < open_rounds; ++i) {
    auto t0 = steady_clock::now();
    write_all(fd, msg, sizeof msg);
    read_exact(fd, back, sizeof back);
    open.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }
  ::close(fd);
  return {median(fresh), median(open)};
}

}  // namespace tavik::bench
