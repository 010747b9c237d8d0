// Engine benchmark: what the mixed inbound -> direct path costs against a
// bare loopback connection.
//   throughput: 1 GiB on one connection, and 1 GiB spread over 64 connections
//   latency:    a small request and its answer, on a new connection and on an open one
//   memory:     heap and RSS of the engine idle, and with 1,000 idle relayed connections
// Clients and servers are plain blocking sockets on their own threads, so
// the heap the engine uses is what changes between the measurements.
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/instance.h"

using namespace std::chrono;
using tavik::engine::Instance;

namespace {

int listen_socket(std::uint16_t& port, int backlog = 4096) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, backlog);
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
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) std::exit(2);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void read_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) std::exit(3);
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

// SOCKS5 CONNECT to 127.0.0.1:port through the proxy on `fd`.
void socks5(int fd, std::uint16_t port) {
  char req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  write_all(fd, req, sizeof req);
  char reply[12];
  read_exact(fd, reply, sizeof reply);
  if (reply[1] != 0 || reply[3] != 0) std::exit(4);
}

// Accepts connections and discards everything they send.
struct Sink {
  std::uint16_t port = 0;
  int fd = listen_socket(port);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::thread acceptor{[this] {
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0 || stop) return;
      threads.emplace_back([c] {
        std::vector<char> buf(1 << 20);
        while (::read(c, buf.data(), buf.size()) > 0) {
        }
        ::close(c);
      });
    }
  }};
  ~Sink() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    acceptor.join();
    for (auto& t : threads) t.join();
    ::close(fd);
  }
};

// Echoes on every accepted connection.
struct Echo {
  std::uint16_t port = 0;
  int fd = listen_socket(port);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::thread acceptor{[this] {
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0 || stop) return;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      threads.emplace_back([c] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(c, buf, sizeof buf)) > 0) write_all(c, buf, static_cast<std::size_t>(n));
        ::close(c);
      });
    }
  }};
  ~Echo() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    acceptor.join();
    for (auto& t : threads) t.join();
    ::close(fd);
  }
};

// Sends `total` bytes over `connections` connections at once; returns MiB/s.
double throughput(std::uint16_t port, bool via_proxy, std::uint16_t sink, std::size_t total, int connections) {
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) {
    int fd = connect_to(port);
    if (via_proxy) socks5(fd, sink);
    fds.push_back(fd);
  }
  std::size_t each = total / static_cast<std::size_t>(connections);
  auto start = steady_clock::now();
  std::vector<std::thread> writers;
  for (int fd : fds)
    writers.emplace_back([fd, each] {
      std::vector<char> chunk(1 << 20, 'x');
      for (std::size_t sent = 0; sent < each; sent += chunk.size())
        write_all(fd, chunk.data(), std::min(chunk.size(), each - sent));
      ::shutdown(fd, SHUT_WR);
      char b;
      while (::read(fd, &b, 1) > 0) {  // wait for the far end to finish reading
      }
    });
  for (auto& w : writers) w.join();
  double seconds = duration<double>(steady_clock::now() - start).count();
  for (int fd : fds) ::close(fd);
  return static_cast<double>(total) / (1 << 20) / seconds;
}

struct Latency {
  double new_connection_us, open_connection_us;
};

Latency latency(std::uint16_t port, bool via_proxy, std::uint16_t echo) {
  constexpr int kRounds = 2000;
  char msg[64] = "GET /small HTTP/1.1\r\nHost: bench\r\n\r\n";
  char back[64];
  std::vector<double> fresh, open;
  for (int i = 0; i < kRounds / 4; ++i) {
    auto t0 = steady_clock::now();
    int fd = connect_to(port);
    if (via_proxy) socks5(fd, echo);
    write_all(fd, msg, sizeof msg);
    read_exact(fd, back, sizeof back);
    fresh.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
    ::close(fd);
  }
  int fd = connect_to(port);
  if (via_proxy) socks5(fd, echo);
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = steady_clock::now();
    write_all(fd, msg, sizeof msg);
    read_exact(fd, back, sizeof back);
    open.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }
  ::close(fd);
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  return {median(fresh), median(open)};
}

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

std::size_t heap_bytes() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

}  // namespace

int main() {
  nlohmann::json doc = {
      {"log", {{"level", "error"}}},
      {"inbounds", {{{"type", "mixed"}, {"tag", "socks-in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}}},
      {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
      {"route", {{"final", "direct"}}}};

  std::size_t heap_before = heap_bytes();
  long rss_before = rss_kib();
  auto made = Instance::create(doc);
  if (!made || !(*made)->start()) return 1;
  auto& engine = **made;
  std::uint16_t proxy = *engine.inbound_port("socks-in");
  std::this_thread::sleep_for(milliseconds(50));
  std::size_t heap_idle = heap_bytes();
  long rss_idle = rss_kib();
  std::printf("engine idle: heap %.1f KiB, RSS +%ld KiB\n", (heap_idle - heap_before) / 1024.0, rss_idle - rss_before);

  {
    // 1,000 relayed connections to a server that never reads or answers:
    // the kernel completes them, nobody on the far side allocates anything.
    std::uint16_t quiet_port = 0;
    int quiet = listen_socket(quiet_port, 4096);
    std::vector<int> fds;
    std::size_t heap0 = heap_bytes();
    long rss0 = rss_kib();
    for (int i = 0; i < 1000; ++i) {
      int fd = connect_to(proxy);
      socks5(fd, quiet_port);
      fds.push_back(fd);
    }
    while (engine.connection_count() < 1000) std::this_thread::sleep_for(milliseconds(5));
    std::this_thread::sleep_for(milliseconds(100));
    std::size_t heap1 = heap_bytes();
    long rss1 = rss_kib();
    std::printf("1000 idle relayed connections: heap %.2f KiB each, RSS %.2f KiB each (target < 32 KiB)\n",
                (static_cast<double>(heap1) - static_cast<double>(heap0)) / 1000 / 1024,
                static_cast<double>(rss1 - rss0) / 1000);
    for (int fd : fds) ::close(fd);
    ::close(quiet);
    while (engine.connection_count() > 0) std::this_thread::sleep_for(milliseconds(5));
  }

  {
    Sink sink;
    constexpr std::size_t kGiB = std::size_t{1} << 30;
    double bare1 = throughput(sink.port, false, 0, kGiB, 1);
    double proxied1 = throughput(proxy, true, sink.port, kGiB, 1);
    double bare64 = throughput(sink.port, false, 0, kGiB, 64);
    double proxied64 = throughput(proxy, true, sink.port, kGiB, 64);
    std::printf("1 GiB, 1 connection:   bare %.0f MiB/s, through engine %.0f MiB/s (%.0f%%)\n", bare1, proxied1,
                100 * proxied1 / bare1);
    std::printf("1 GiB, 64 connections: bare %.0f MiB/s, through engine %.0f MiB/s (%.0f%%)\n", bare64, proxied64,
                100 * proxied64 / bare64);
  }
  {
    Echo echo;
    auto bare = latency(echo.port, false, 0);
    auto proxied = latency(proxy, true, echo.port);
    std::printf("small request, new connection: bare %.0f us, through engine %.0f us (+%.0f us)\n",
                bare.new_connection_us, proxied.new_connection_us, proxied.new_connection_us - bare.new_connection_us);
    std::printf("small request, open connection: bare %.1f us, through engine %.1f us (+%.1f us)\n",
                bare.open_connection_us, proxied.open_connection_us,
                proxied.open_connection_us - bare.open_connection_us);
  }
  engine.close();
  return 0;
}
