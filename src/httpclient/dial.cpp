#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/files.h"
#include "base/strfmt.h"
#include "httpclient/httpclient.h"

namespace tavik::httpclient {
namespace {

// Wakes a poll() when the stop token is requested: an eventfd written from the
// stop callback.
class StopWaker {
 public:
  explicit StopWaker(std::stop_token stop) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    cb_.emplace(stop, [this] {
      std::uint64_t one = 1;
      if (fd_ >= 0) [[maybe_unused]]
        auto n = ::write(fd_, &one, sizeof one);
    });
  }
  // The callback goes first (its destruction waits for a run in progress on
  // another thread), so it never writes to a closed or reused descriptor.
  ~StopWaker() {
    cb_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

// Waits until fd is ready for `events`. Errors: cancelled, time-out, poll failure.
base::Status wait_fd(int fd, short events, const DialContext& ctx, const StopWaker& waker, std::string_view what) {
  for (;;) {
    if (ctx.stop.stop_requested()) return base::fail(base::sprintf("%s: cancelled", what), kCancelled);
    auto now = Clock::now();
    int ms = -1;
    if (ctx.deadline != Clock::time_point::max()) {
      if (now >= ctx.deadline) return base::fail(base::sprintf("%s: i/o timeout", what), kTimeout);
      auto left = std::chrono::ceil<std::chrono::milliseconds>(ctx.deadline - now).count();
      ms = left > 60'000 ? 60'000 : static_cast<int>(left);
    }
    pollfd fds[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    int n = ::poll(fds, waker.fd() >= 0 ? 2 : 1, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sprintf("%s: %s", what, base::errno_text(errno)));
    }
    if (n > 0 && fds[0].revents != 0) return base::ok();
  }
}

base::Status send_all(int fd, std::string_view data, const DialContext& ctx, const StopWaker& waker,
                      std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto st = wait_fd(fd, POLLOUT, ctx, waker, what); !st) return st;
      continue;
    }
    return base::fail(base::sprintf("%s: %s", what, base::errno_text(errno)));
  }
  return base::ok();
}

base::Result<std::string> recv_exact(int fd, std::size_t len, const DialContext& ctx, const StopWaker& waker,
                                     std::string_view what) {
  std::string out(len, '\0');
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::recv(fd, out.data() + got, len - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return base::fail(base::sprintf("%s: connection closed by the proxy", what));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto st = wait_fd(fd, POLLIN, ctx, waker, what); !st) return std::unexpected(st.error());
      continue;
    }
    return base::fail(base::sprintf("%s: %s", what, base::errno_text(errno)));
  }
  return out;
}

base::Result<bypass::Conn> connect_one(const addrinfo* ai, const DialContext& ctx, const StopWaker& waker,
                                       std::string_view what) {
  bypass::Conn conn(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
  if (!conn) return base::fail(base::sprintf("%s: socket: %s", what, base::errno_text(errno)));
  if (::connect(conn.fd(), ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return base::fail(base::sprintf("%s: %s", what, base::errno_text(errno)));
    if (auto st = wait_fd(conn.fd(), POLLOUT, ctx, waker, what); !st) return std::unexpected(st.error());
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(conn.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::fail(base::sprintf("%s: %s", what, base::errno_text(err)));
  }
  return conn;
}

base::Result<bypass::Conn> dial_tcp(const DialContext& ctx, const StopWaker& waker, const std::string& host,
                                    std::uint16_t port) {
  std::string what =
      base::sprintf("dial tcp %s", host.find(':') != std::string::npos ? base::sprintf("[%s]:%d", host, port)
                                                                       : base::sprintf("%s:%d", host, port));
  if (ctx.stop.stop_requested()) return base::fail(what + ": cancelled", kCancelled);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
    return base::fail(base::sprintf("%s: lookup %s: %s", what, host, ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, &::freeaddrinfo);
  base::Error last(what + ": no addresses");
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto conn = connect_one(ai, ctx, waker, what);
    if (conn) return conn;
    last = conn.error();
    if (last.is(kCancelled) || last.is(kTimeout)) break;
  }
  return std::unexpected(last);
}

std::string_view socks_reply_text(unsigned char code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown reply code";
  }
}

}  // namespace

base::Result<bypass::Conn> DialTCP(const DialContext& ctx, const std::string& host, std::uint16_t port) {
  StopWaker waker(ctx.stop);
  return dial_tcp(ctx, waker, host, port);
}

DialFunc Socks5Dialer(std::string proxy_host, std::uint16_t proxy_port, std::optional<Socks5Auth> auth) {
  return [proxy_host = std::move(proxy_host), proxy_port, auth = std::move(auth)](
             const DialContext& ctx, const std::string& host, std::uint16_t port) -> base::Result<bypass::Conn> {
    StopWaker waker(ctx.stop);
    std::string what = base::sprintf("socks connect tcp %s:%d->%s:%d", proxy_host, proxy_port, host, port);
    if (host.empty() || host.size() > 255) return base::fail(what + ": host name too long or empty");
    auto conn = dial_tcp(ctx, waker, proxy_host, proxy_port);
    if (!conn) return std::unexpected(conn.error().wrap(what));
    int fd = conn->fd();

    // Greeting: offer exactly one method.
    std::string greeting = auth ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
    if (auto st = send_all(fd, greeting, ctx, waker, what); !st) return std::unexpected(st.error());
    auto choice = recv_exact(fd, 2, ctx, waker, what);
    if (!choice) return std::unexpected(choice.error());
    if ((*choice)[0] != 0x05) return base::fail(what + ": not a SOCKS5 server");
    unsigned char method = static_cast<unsigned char>((*choice)[1]);
    if (method == 0xFF || method != (auth ? 0x02 : 0x00))
      return base::fail(what + ": no acceptable authentication methods");
    if (auth) {
      if (auth->User.empty() || auth->User.size() > 255 || auth->Password.size() > 255)
        return base::fail(what + ": user name or password longer than 255 bytes");
      std::string req;
      req += '\x01';
      req += static_cast<char>(auth->User.size());
      req += auth->User;
      req += static_cast<char>(auth->Password.size());
      req += auth->Password;
      auto st = send_all(fd, req, ctx, waker, what);
      std::fill(req.begin(), req.end(), '\0');
      if (!st) return std::unexpected(st.error());
      auto status = recv_exact(fd, 2, ctx, waker, what);
      if (!status) return std::unexpected(status.error());
      if ((*status)[1] != 0x00) return base::fail(what + ": username/password authentication failed");
    }

    std::string req("\x05\x01\x00\x03", 4);
    req += static_cast<char>(host.size());
    req += host;
    req += static_cast<char>(port >> 8);
    req += static_cast<char>(port & 0xFF);
    if (auto st = send_all(fd, req, ctx, waker, what); !st) return std::unexpected(st.error());
    auto head = recv_exact(fd, 4, ctx, waker, what);
    if (!head) return std::unexpected(head.error());
    if ((*head)[0] != 0x05) return base::fail(what + ": malformed reply");
    if ((*head)[1] != 0x00)
      return base::fail(base::sprintf("%s: %s", what, socks_reply_text(static_cast<unsigned char>((*head)[1]))));
    std::size_t rest = 0;
    switch ((*head)[3]) {
      case 0x01:
        rest = 4 + 2;
        break;
      case 0x04:
        rest = 16 + 2;
        break;
      case 0x03: {
        auto len = recv_exact(fd, 1, ctx, waker, what);
        if (!len) return std::unexpected(len.error());
        rest = static_cast<unsigned char>((*len)[0]) + 2u;
        break;
      }
      default:
        return base::fail(what + ": malformed reply");
    }
    if (auto bound = recv_exact(fd, rest, ctx, waker, what); !bound) return std::unexpected(bound.error());
    return conn;
  };
}

}  // namespace tavik::httpclient
