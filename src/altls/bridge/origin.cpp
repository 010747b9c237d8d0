#include "altls/bridge/origin.h"

#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "altls/pins/errors.h"
#include "base/strfmt.h"

namespace tavik::altls::bridge {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kOriginDialLimit = std::chrono::seconds(15);

// What the certificate check of one handshake decided; hung on the SSL object.
struct LeafCheck {
  const pins::PinSet* pins = nullptr;
  std::optional<base::Error> failure;
};

// The SSL object's slot for the LeafCheck (Asio keeps its own use of the
// application data slot).
int leaf_check_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Replaces OpenSSL's chain verification: looks only at the leaf's key.
int check_leaf_key(X509_STORE_CTX* store, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* check = ssl ? static_cast<LeafCheck*>(SSL_get_ex_data(ssl, leaf_check_index())) : nullptr;
  if (!check) return 0;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf) {
    check->failure = pins::wrapf(pins::ErrKeyMismatch, "%w: the site presented no certificate");
    return 0;
  }
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf), &der);
  if (len <= 0) {
    check->failure = pins::wrapf(pins::ErrKeyMismatch, "%w: unreadable certificate: %v",
                                 std::string_view("the public key does not encode"));
    return 0;
  }
  const std::span<const std::uint8_t> spki(der, static_cast<std::size_t>(len));
  const bool matches = check->pins->Matches(spki);
  if (!matches)
    check->failure = pins::wrapf(pins::ErrKeyMismatch, "%w (presented %s, pinned %s)", pins::SpkiDigest(spki),
                                 check->pins->String());
  OPENSSL_free(der);
  return matches ? 1 : 0;
}

asio::ssl::context& origin_tls() {
  static asio::ssl::context* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    c->set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_cert_verify_callback(c->native_handle(), check_leaf_key, nullptr);
    // HTTP/1.1 only; an origin that insists on h2 fails the handshake.
    static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(c->native_handle(), kAlpn, sizeof kAlpn);
    return c;
  }();
  return *ctx;
}

// A certificate OpenSSL could not decode ends the handshake inside the
// library, before our check runs.
bool is_unreadable_certificate(const boost::system::error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return false;
  const auto code = static_cast<unsigned long>(ec.value());
  return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == ERR_R_ASN1_LIB;
}

std::string ssl_error_text(const boost::system::error_code& ec) { return ec.message(); }

}  // namespace

asio::awaitable<base::Result<tcp::socket>> system_dial(const pins::Context& ctx, std::string_view address) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) co_return base::fail(base::sprintf("dial tcp %s: missing port", address));
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  asio::steady_timer timer(executor, ctx.deadline);
  tcp::resolver resolver(executor);
  auto resolved = co_await (resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (resolved.index() == 1) co_return base::fail(base::sprintf("dial tcp %s: i/o timeout", address));
  auto [rec, endpoints] = std::get<0>(resolved);
  if (rec) co_return base::fail(base::sprintf("dial tcp %s: %s", address, rec.message()));

  tcp::socket socket(executor);
  auto connected = co_await (asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (connected.index() == 1) co_return base::fail(base::sprintf("dial tcp %s: i/o timeout", address));
  if (auto cec = std::get<0>(std::get<0>(connected)); cec)
    co_return base::fail(base::sprintf("dial tcp %s: %s", address, cec.message()));
  co_return std::move(socket);
}

asio::awaitable<base::Result<std::unique_ptr<OriginStream>>> DialOrigin(pins::Context ctx, const Dialer& dialer,
                                                                        std::string_view address, std::string_view name,
                                                                        const pins::PinSet& pins) {
  if (pins.Empty()) co_return base::fail(pins::error(pins::ErrNoPin));
  if (ctx.deadline == std::chrono::steady_clock::time_point::max())
    ctx.deadline = std::chrono::steady_clock::now() + kOriginDialLimit;
  if (ctx.stop.stop_requested())
    co_return base::fail(pins::wrapf(pins::ErrUnreachable, "%w: %v", std::string_view("cancelled")));

  // Two statements, not ?: with a co_await on each side: GCC 12 mis-handles
  // the result object of such a conditional.
  base::Result<tcp::socket> socket = base::fail("not dialed");
  if (dialer)
    socket = co_await dialer(ctx, address);
  else
    socket = co_await system_dial(ctx, address);
  if (!socket) co_return base::fail(pins::wrapf(pins::ErrUnreachable, "%w: %v", socket.error()));

  auto stream = std::make_unique<OriginStream>(beast::tcp_stream(std::move(*socket)), origin_tls());
  LeafCheck check{&pins, std::nullopt};
  const std::string server_name(name);
  SSL* ssl = stream->native_handle();
  SSL_set_ex_data(ssl, leaf_check_index(), &check);
  SSL_set_tlsext_host_name(ssl, server_name.c_str());
  beast::get_lowest_layer(*stream).expires_at(ctx.deadline);
  auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  SSL_set_ex_data(ssl, leaf_check_index(), nullptr);
  if (!ec && SSL_get0_peer_certificate(ssl) == nullptr)
    check.failure = pins::wrapf(pins::ErrKeyMismatch, "%w: the site presented no certificate");
  if (ec || check.failure) {
    beast::get_lowest_layer(*stream).close();
    if (check.failure) co_return base::fail(*check.failure);
    if (is_unreadable_certificate(ec))
      co_return base::fail(pins::wrapf(pins::ErrKeyMismatch, "%w: unreadable certificate: %v", ssl_error_text(ec)));
    co_return base::fail(pins::wrapf(pins::ErrUnreachable, "%w: %v", ssl_error_text(ec)));
  }
  beast::get_lowest_layer(*stream).expires_never();
  co_return std::move(stream);
}

base::Result<std::string> originAddr(const pins::Context& ctx, const OriginAddrFunc& override_fn,
                                     pins::PinSource* source, std::string_view name) {
  if (override_fn) {
    auto addr = override_fn(ctx, name);
    if (!addr) return base::fail(pins::wrapf(pins::ErrUnreachable, "%w: %v", addr.error()));
    return addr;
  }
  if (auto* addrs = dynamic_cast<pins::AddrSource*>(source)) return addrs->AddrFor(ctx, name);
  return pins::with_port_443(name);
}

}  // namespace tavik::altls::bridge
