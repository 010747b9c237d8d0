#pragma once
// Origin verification: a TLS connection to a site's origin is accepted only
// when the first certificate it presents carries a public key whose
// SubjectPublicKeyInfo digest is one of the site's pins. Chain, names, dates
// and issuer are not looked at; the published key alone decides.
//
//   auto conn = co_await DialOrigin(ctx, dialer, "192.0.2.7:443", "site.zarn", pins);
//   if (!conn) ... conn.error().is(pins::ErrKeyMismatch) ...

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "altls/pins/pinset.h"
#include "altls/pins/sources.h"
#include "base/error.h"

namespace tavik::altls::bridge {

using OriginStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

// Opens a TCP connection to "host:port" before the context's deadline, on the
// calling coroutine's executor. The tunnel's dialer in the tunnel mode.
using Dialer = std::function<boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>>(
    const pins::Context& ctx, std::string_view address)>;

// Resolves the address and connects to the first endpoint that answers.
boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> system_dial(const pins::Context& ctx,
                                                                               std::string_view address);

// A TLS client connection to `address` whose presented key matches `pins`,
// with `name` as the server name. Without a deadline in `ctx` the dial and
// the handshake share 15 seconds. Errors wrap ErrNoPin (empty set),
// ErrUnreachable (dial or handshake) or ErrKeyMismatch (the key).
boost::asio::awaitable<base::Result<std::unique_ptr<OriginStream>>> DialOrigin(pins::Context ctx, const Dialer& dialer,
                                                                               std::string_view address,
                                                                               std::string_view name,
                                                                               const pins::PinSet& pins);

// Finds the host and port of a site's origin (not a network call in itself).
using OriginAddrFunc = std::function<base::Result<std::string>(const pins::Context& ctx, std::string_view name)>;

// The override when given (its failure wraps ErrUnreachable), else the pin
// source's AddrFor when it has one, else the name with port 443. Blocking:
// call it off the I/O threads.
base::Result<std::string> originAddr(const pins::Context& ctx, const OriginAddrFunc& override_fn,
                                     pins::PinSource* source, std::string_view name);

}  // namespace tavik::altls::bridge
