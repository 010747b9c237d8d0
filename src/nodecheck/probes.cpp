// The TCP and TLS handshake probes and the plain system dialer.
//
// The TLS handshake runs OpenSSL over memory buffers and moves the bytes with
// send/recv ourselves: that keeps SIGPIPE away without touching the process's
// signal disposition and gives the probe the exact errno of every socket call.

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/files.h"
#include "nodecheck/nodecheck.h"

namespace tavik::nodecheck {
namespace {

using Source = ProbeError::Source;
using std::chrono::steady_clock;

// Stop requests are noticed within this time while a probe waits on a socket.
constexpr std::chrono::milliseconds kStopPoll{50};

ProbeError sys_error(int err) { return {Source::kSystem, err, base::errno_text(err)}; }

std::chrono::nanoseconds effective_timeout(std::chrono::nanoseconds t) {
  return t > std::chrono::nanoseconds::zero() ? t : std::chrono::nanoseconds(kDefaultTimeout);
}

Context derive(const Context& parent, std::chrono::nanoseconds timeout) {
  auto own = steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(timeout);
  return {parent.stop, parent.deadline ? std::min(*parent.deadline, own) : own};
}

// Waits for `events` on `fd` until the context's deadline or a stop request.
std::optional<ProbeError> wait_ready(int fd, short events, const Context& ctx) {
  for (;;) {
    if (ctx.stop.stop_requested()) return ProbeError{Source::kCancelled, 0, "operation was canceled"};
    auto left = ctx.deadline ? *ctx.deadline - steady_clock::now() : steady_clock::duration(kStopPoll);
    if (left <= steady_clock::duration::zero()) return ProbeError{Source::kDeadline, 0, "i/o timeout"};
    auto slice = std::min<steady_clock::duration>(left, kStopPoll);
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (n > 0) return std::nullopt;
    if (n < 0 && errno != EINTR) return sys_error(errno);
  }
}

// "host:port" or "[v6]:port".
bool split_host_port(std::string_view address, std::string& host, std::string& port) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

std::expected<base::UniqueFd, ProbeError> connect_one(const addrinfo& ai, const Context& ctx, const SocketHook& hook) {
  base::UniqueFd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (!fd.valid()) return std::unexpected(sys_error(errno));
  if (hook) {
    if (auto err = hook(fd.get())) return std::unexpected(*err);
  }
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) return std::unexpected(sys_error(errno));
  if (auto err = wait_ready(fd.get(), POLLOUT, ctx)) return std::unexpected(*err);
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return std::unexpected(sys_error(errno));
  if (so_error != 0) return std::unexpected(sys_error(so_error));
  return fd;
}

// ---- TLS over memory buffers ----

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

SSL_CTX* probe_ssl_ctx() {
  // Verification is off: a probe asks whether a handshake completes, not whom
  // it reached.
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c) SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return ctx;
}

std::string ssl_error_text(unsigned long e) {
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// What OpenSSL's error queue says about a failed handshake.
ProbeError ssl_failure(int ssl_err) {
  unsigned long e = ERR_peek_last_error();
  if (e != 0) {
    int reason = ERR_GET_REASON(e);
    if (ERR_SYSTEM_ERROR(e)) return sys_error(reason);
    if (ERR_GET_LIB(e) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256)
      return {Source::kTlsAlert, reason - SSL_AD_REASON_OFFSET, ssl_error_text(e)};
    if (ERR_GET_LIB(e) == ERR_LIB_SSL && reason == SSL_R_UNEXPECTED_EOF_WHILE_READING)
      return {Source::kEndOfStream, 0, "unexpected EOF"};
    return {Source::kTls, static_cast<int>(e), ssl_error_text(e)};
  }
  if (ssl_err == SSL_ERROR_ZERO_RETURN) return {Source::kEndOfStream, 0, "EOF"};
  return {Source::kOther, ssl_err, "tls handshake failed"};
}

// Sends what OpenSSL has queued for the peer.
std::optional<ProbeError> flush_out(int fd, BIO* out, const Context& ctx) {
  char buf[16384];
  for (int n; (n = BIO_read(out, buf, sizeof buf)) > 0;) {
    for (int sent = 0; sent < n;) {
      ssize_t w = ::send(fd, buf + sent, static_cast<std::size_t>(n - sent), base::kSendNoSignal);
      if (w >= 0) {
        sent += static_cast<int>(w);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto err = wait_ready(fd, POLLOUT, ctx)) return err;
      } else if (errno != EINTR) {
        return sys_error(errno);
      }
    }
  }
  return std::nullopt;
}

// Reads what the peer sent into OpenSSL's input buffer.
std::optional<ProbeError> fill_in(int fd, BIO* in, const Context& ctx) {
  char buf[16384];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r > 0) {
      BIO_write(in, buf, static_cast<int>(r));
      return std::nullopt;
    }
    if (r == 0) return ProbeError{Source::kEndOfStream, 0, "EOF"};
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto err = wait_ready(fd, POLLIN, ctx)) return err;
    } else if (errno != EINTR) {
      return sys_error(errno);
    }
  }
}

std::optional<ProbeError> handshake(int fd, std::string_view server_name, const Context& ctx) {
  SSL_CTX* sctx = probe_ssl_ctx();
  if (!sctx) return ProbeError{Source::kTls, 0, "tls: no client context"};
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(sctx));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!ssl || !in || !out) {
    BIO_free(in);
    BIO_free(out);
    return ProbeError{Source::kTls, 0, "tls: out of memory"};
  }
  BIO_set_mem_eof_return(in, -1);  // an empty buffer means "wait", not end of stream
  SSL_set_bio(ssl.get(), in, out);
  if (!server_name.empty() && !SSL_set_tlsext_host_name(ssl.get(), std::string(server_name).c_str()))
    return ProbeError{Source::kTls, 0, "tls: invalid server name"};
  SSL_set_connect_state(ssl.get());
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl.get());
    int ssl_err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl.get(), r);
    auto failure = ssl_err == SSL_ERROR_SSL ? std::optional(ssl_failure(ssl_err)) : std::nullopt;
    if (auto err = flush_out(fd, out, ctx); err && !failure) return err;
    if (failure) return failure;
    if (r == 1) return std::nullopt;
    if (ssl_err != SSL_ERROR_WANT_READ) return ssl_failure(ssl_err);
    if (auto err = fill_in(fd, in, ctx)) return err;
  }
}

}  // namespace

std::expected<base::UniqueFd, ProbeError> hooked_dial(const Context& ctx, std::string_view network,
                                                      std::string_view address, const SocketHook& hook) {
  if (network != "tcp") return std::unexpected(ProbeError{Source::kOther, 0, "dial: unknown network"});
  std::string host, port;
  if (!split_host_port(address, host, port))
    return std::unexpected(ProbeError{Source::kOther, 0, "dial: missing port in address"});
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0)
    return std::unexpected(ProbeError{Source::kResolver, rc, ::gai_strerror(rc)});
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  ProbeError last{Source::kOther, 0, "dial: no addresses"};
  for (auto* ai = list; ai; ai = ai->ai_next) {
    auto fd = connect_one(*ai, ctx, hook);
    if (fd) return fd;
    last = fd.error();
    if (last.source == Source::kDeadline || last.source == Source::kCancelled) break;
  }
  return std::unexpected(last);
}

std::expected<base::UniqueFd, ProbeError> system_dial(const Context& ctx, std::string_view network,
                                                      std::string_view address) {
  return hooked_dial(ctx, network, address, {});
}

DialFunc dial_with_hook(SocketHook hook) {
  return [hook = std::move(hook)](const Context& ctx, std::string_view network, std::string_view address) {
    return hooked_dial(ctx, network, address, hook);
  };
}

Result TCP(const Context& ctx, const DialFunc& dial, std::string_view address, std::chrono::nanoseconds timeout,
           base::Clock& clock) {
  auto start = clock.now();
  Result res;
  auto conn = (dial ? dial : DialFunc(system_dial))(derive(ctx, effective_timeout(timeout)), "tcp", address);
  if (!conn) {
    res.Err = conn.error();
    res.Mode = classify(res.Err);
  } else {
    res.Stage = "tcp";
    res.Mode = "ok";
  }
  res.Took = clock.now() - start;
  return res;
}

Result TLSHandshake(const Context& ctx, const DialFunc& dial, std::string_view address, std::string_view server_name,
                    std::chrono::nanoseconds timeout, base::Clock& clock) {
  auto start = clock.now();
  Result res;
  res.ServerName = std::string(server_name);
  timeout = effective_timeout(timeout);
  auto conn = (dial ? dial : DialFunc(system_dial))(derive(ctx, timeout), "tcp", address);
  if (!conn) {
    res.Err = conn.error();
    res.Mode = classify(res.Err);
  } else {
    res.Stage = "tcp";
    ::fcntl(conn->get(), F_SETFL, ::fcntl(conn->get(), F_GETFL) | O_NONBLOCK);
    res.Err = handshake(conn->get(), server_name, derive(ctx, timeout));
    res.Mode = classify(res.Err);
    if (!res.Err) res.Stage = "tls";
  }
  res.Took = clock.now() - start;
  return res;
}

}  // namespace tavik::nodecheck
