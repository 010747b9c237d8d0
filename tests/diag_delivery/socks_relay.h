#pragma once
// A small SOCKS5 server on loopback (RFC 1928, CONNECT only, with the user
// name and password method of RFC 1929 when credentials are set) that relays
// to loopback targets only. It stands in for the local proxy of a running
// tunnel and remembers the credentials and targets it was given.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavik::diag::relay_detail {

inline bool read_exact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

inline bool write_all(int fd, const void* buf, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

class SocksRelay {
 public:
  SocksRelay(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("socks relay: cannot listen");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~SocksRelay() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    for (auto& t : conns_) t.join();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  struct Seen {
    std::string user, password, host;
    int port = 0;
  };
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void accept_loop() {
    for (;;) {
      int c = ::accept(listen_fd_, nullptr, nullptr);
      if (c < 0) return;
      conns_.emplace_back([this, c] {
        serve(c);
        ::close(c);
      });
    }
  }

  void serve(int c) {
    std::uint8_t head[2];
    if (!read_exact(c, head, 2) || head[0] != 5) return;
    std::vector<std::uint8_t> methods(head[1]);
    if (!read_exact(c, methods.data(), methods.size())) return;
    std::uint8_t want = user_.empty() ? 0 : 2;
    bool offered = std::find(methods.begin(), methods.end(), want) != methods.end();
    std::uint8_t choice[2] = {5, static_cast<std::uint8_t>(offered ? want : 0xFF)};
    if (!write_all(c, choice, 2) || !offered) return;
    Seen s;
    if (want == 2) {
      std::uint8_t v[2];
      if (!read_exact(c, v, 2)) return;
      s.user.resize(v[1]);
      if (!read_exact(c, s.user.data(), s.user.size()) || !read_exact(c, v, 1)) return;
      s.password.resize(v[0]);
      if (!read_exact(c, s.password.data(), s.password.size())) return;
      bool good = s.user == user_ && s.password == password_;
      std::uint8_t reply[2] = {1, static_cast<std::uint8_t>(good ? 0 : 1)};
      if (!write_all(c, reply, 2) || !good) return;
    }
    std::uint8_t req[4];
    if (!read_exact(c, req, 4) || req[1] != 1) return;
    if (req[3] == 1) {
      std::uint8_t ip[4];
      if (!read_exact(c, ip, 4)) return;
      s.host = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
               std::to_string(ip[3]);
    } else if (req[3] == 3) {
      std::uint8_t n;
      if (!read_exact(c, &n, 1)) return;
      s.host.resize(n);
      if (!read_exact(c, s.host.data(), n)) return;
    } else {
      return;
    }
    std::uint8_t pb[2];
    if (!read_exact(c, pb, 2)) return;
    s.port = pb[0] << 8 | pb[1];
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
    if (s.host != "127.0.0.1" && s.host != "localhost") return;  // loopback targets only
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(s.port));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      return;
    }
    std::uint8_t ok[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    if (write_all(c, ok, sizeof ok)) pump(c, up);
    ::close(up);
  }

  static void pump(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    for (;;) {
      if (::poll(fds, 2, 10'000) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || !write_all(fds[1 - i].fd, buf, static_cast<std::size_t>(n))) return;
      }
    }
  }

  std::string user_, password_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> conns_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace tavik::diag::relay_detail
