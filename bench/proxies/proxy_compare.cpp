// The load side of bench/proxies/compare.py, and a host for the engine.
//   proxy_compare serve CONFIG.json
//       runs the engine from that document until stdin closes or SIGTERM
//   proxy_compare load [--socks PORT] [--mib N]
//       starts its own sink and echo servers on loopback, then measures, straight
//       or through the SOCKS5 proxy on PORT: N MiB on one connection, N MiB over
//       64 connections, and the round trip of a small request on a fresh and on an
//       open connection. Prints one JSON object.
// Clients and servers are plain blocking sockets on threads of their own, so
// every proxy under test sees the same traffic.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/instance.h"

using namespace std::chrono;

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "proxy_compare: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int listen_socket(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) die("listen");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connect_to(std::uint16_t port) {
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

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) die("write");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void read_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) die("read (connection closed early)");
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

// SOCKS5 CONNECT to 127.0.0.1:port through the proxy on `fd`.
void socks5(int fd, std::uint16_t port) {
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

int open_connection(int proxy, std::uint16_t target) {
  if (proxy == 0) return connect_to(target);
  int fd = connect_to(static_cast<std::uint16_t>(proxy));
  socks5(fd, target);
  return fd;
}

// A server on its own threads, one per connection: `serve` runs for each.
struct Server {
  explicit Server(void (*serve)(int)) : serve_(serve) {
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
  void (*serve_)(int);
  int fd_ = listen_socket(port);
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Reads an 8-byte length and that many bytes, then answers one byte, so the
// sender knows everything arrived without relying on a half close (which a
// WebSocket transport does not carry).
void sink(int c) {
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
  while (::read(c, buf.data(), buf.size()) > 0) {
  }
  ::close(c);
}

void echo(int c) {
  char buf[4096];
  ssize_t n;
  while ((n = ::read(c, buf, sizeof buf)) > 0) write_all(c, buf, static_cast<std::size_t>(n));
  ::close(c);
}

// Sends `total` bytes spread over `connections` connections at once; MiB/s.
double throughput(int proxy, std::uint16_t target, std::size_t total, int connections) {
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) fds.push_back(open_connection(proxy, target));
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

double median(std::vector<double>& v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Median microseconds for a 64-byte request and its echo.
void latency(int proxy, std::uint16_t target, double& fresh_us, double& open_us) {
  char msg[64] = "GET /small HTTP/1.1\r\nHost: bench\r\n\r\n";
  char back[64];
  std::vector<double> fresh, open;
  for (int i = 0; i < 300; ++i) {
    auto t0 = steady_clock::now();
    int fd = open_connection(proxy, target);
    write_all(fd, msg, sizeof msg);
    read_exact(fd, back, sizeof back);
    fresh.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
    ::close(fd);
  }
  int fd = open_connection(proxy, target);
  for (int i = 0; i < 2000; ++i) {
    auto t0 = steady_clock::now();
    write_all(fd, msg, sizeof msg);
    read_exact(fd, back, sizeof back);
    open.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }
  ::close(fd);
  fresh_us = median(fresh);
  open_us = median(open);
}

int load(int argc, char** argv) {
  int proxy = 0;
  std::size_t mib = 1024;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--socks") proxy = std::atoi(argv[i + 1]);
    else if (flag == "--mib") mib = static_cast<std::size_t>(std::atoll(argv[i + 1]));
    else return std::fprintf(stderr, "proxy_compare load: unknown flag %s\n", flag.c_str()), 2;
  }
  Server sinks(sink);
  Server echoes(echo);
  std::size_t total = mib << 20;
  double one = throughput(proxy, sinks.port, total, 1);
  double many = throughput(proxy, sinks.port, total, 64);
  double fresh_us = 0, open_us = 0;
  latency(proxy, echoes.port, fresh_us, open_us);
  std::printf("{\"one_mibps\": %.1f, \"many_mibps\": %.1f, \"fresh_us\": %.1f, \"open_us\": %.1f}\n", one, many,
              fresh_us, open_us);
  std::fflush(stdout);
  // Not waiting for the servers' connections to end: through a transport
  // without a half close (WebSocket) the far side may only learn of our
  // close when the proxy gives up on the connection.
  std::_Exit(0);
}

int serve(const char* path) {
  std::ifstream f(path);
  std::stringstream text;
  text << f.rdbuf();
  std::string document = text.str();
  auto made = tavik::engine::Instance::create(std::string_view(document));
  if (!made) return std::fprintf(stderr, "proxy_compare: %s\n", made.error().message().c_str()), 1;
  if (auto s = (*made)->start(); !s) return std::fprintf(stderr, "proxy_compare: %s\n", s.error().message().c_str()), 1;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  (void)(*made)->close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "load") return load(argc, argv);
  if (mode == "serve" && argc == 3) return serve(argv[2]);
  std::fprintf(stderr, "usage: proxy_compare load [--socks PORT] [--mib N] | proxy_compare serve CONFIG.json\n");
  return 2;
}
