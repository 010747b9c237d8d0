#pragma once
// Real servers on 127.0.0.1 for the run's tests: a TLS site that remembers the
// server name of every ClientHello, a port that refuses connections, and a
// DNS-over-TCP responder whose answers a test scripts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "engine/dns/message.h"
#include "support/tls_site.h"

namespace tavik::diag::loopback {

// A listening socket on 127.0.0.1 with a port chosen by the system.
inline base::UniqueFd listen_loopback(std::uint16_t& port, bool listen = true) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || (listen && ::listen(fd.get(), 16) != 0) ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return {};
  port = ntohs(sa.sin_port);
  return fd;
}

// A port that is bound but not listening: every connect to it is refused, and
// no other server can take it while this object lives.
class RefusedPort {
 public:
  RefusedPort() : fd_(listen_loopback(port_, false)) {}
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  base::UniqueFd fd_;
};

// A TCP listener that holds every connection without a word (the kernel
// completes the handshake from its backlog), ends each with a FIN and reads
// until the client is done, or resets each once the client has spoken.
class PlainListener {
 public:
  enum class Behaviour { kMute, kHangUp, kReset };
  explicit PlainListener(Behaviour b) : behaviour_(b), fd_(listen_loopback(port_)) {
    if (behaviour_ != Behaviour::kMute) thread_ = std::thread([this] { serve(); });
  }
  ~PlainListener() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      base::UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) return;
      timeval tv{2, 0};
      ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (behaviour_ == Behaviour::kReset) {
        // Once the client has spoken (or gone), close with a reset.
        char first[512];
        (void)::recv(conn.get(), first, sizeof first, 0);
        linger now{1, 0};
        ::setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
        continue;
      }
      ::shutdown(conn.get(), SHUT_WR);
      char buf[4096];
      while (::recv(conn.get(), buf, sizeof buf, 0) > 0) {}
    }
  }
  Behaviour behaviour_;
  std::uint16_t port_ = 0;
  base::UniqueFd fd_;
  std::thread thread_;
};

// A TLS server with a throw-away self-signed P-256 certificate. `on_hello` is
// called with each ClientHello's server name ("" for none) before the
// handshake goes on.
class TlsSite {
 public:
  explicit TlsSite(std::function<void(const std::string&)> on_hello = {}) : on_hello_(std::move(on_hello)) {
    ctx_ = testing::self_signed_server_context("node.test");
    SSL_CTX_set_client_hello_cb(ctx_.get(), &TlsSite::hello, this);
    listener_ = listen_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsSite() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> names() const {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  static int hello(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<TlsSite*>(arg);
    std::string name = testing::client_hello_server_name(ssl);
    {
      std::lock_guard lock(self->mu_);
      self->names_.push_back(name);
    }
    if (self->on_hello_) self->on_hello_(name);
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  void serve() {
    for (;;) {
      base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) return;
      timeval tv{2, 0};
      ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_.get());
      SSL_set_fd(ssl, conn.get());
      SSL_accept(ssl);
      SSL_free(ssl);
      ::shutdown(conn.get(), SHUT_WR);  // a FIN, then drain, so the close is no reset
      char buf[4096];
      while (::recv(conn.get(), buf, sizeof buf, 0) > 0) {}
    }
  }

  std::function<void(const std::string&)> on_hello_;
  testing::SslCtxPtr ctx_;
  std::uint16_t port_ = 0;
  base::UniqueFd listener_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

// DNS over TCP, one query per connection: the query is parsed and handed to
// `answer`, whose bytes are sent back framed; nullopt closes without a word.
class DnsResponder {
 public:
  using Answer = std::function<std::optional<engine::dns::Bytes>(const engine::dns::Message& query)>;

  explicit DnsResponder(Answer answer) : answer_(std::move(answer)) {
    listener_ = listen_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~DnsResponder() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<engine::dns::Message> queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }

 private:
  static bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  void serve() {
    for (;;) {
      base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) return;
      std::uint8_t len[2];
      if (!read_exact(conn.get(), len, 2)) continue;
      engine::dns::Bytes body(static_cast<std::size_t>(len[0] << 8 | len[1]));
      if (!read_exact(conn.get(), body.data(), body.size())) continue;
      auto query = engine::dns::parse(body);
      if (!query) continue;
      {
        std::lock_guard lock(mu_);
        queries_.push_back(*query);
      }
      auto reply = answer_(*query);
      if (!reply) continue;
      const auto& wire = *reply;
      engine::dns::Bytes framed{static_cast<std::uint8_t>(wire.size() >> 8),
                                static_cast<std::uint8_t>(wire.size() & 0xFF)};
      framed.insert(framed.end(), wire.begin(), wire.end());
      (void)::send(conn.get(), framed.data(), framed.size(), MSG_NOSIGNAL);
    }
  }

  Answer answer_;
  std::uint16_t port_ = 0;
  base::UniqueFd listener_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<engine::dns::Message> queries_;
};

}  // namespace tavik::diag::loopback
