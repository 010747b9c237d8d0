#pragma once
// The bridge: the HTTP side of the Zarn Internet. It takes plain HTTP/1.1
// requests for service sites, fetches each from the site's origin over a TLS
// connection whose key matched the site's pins (DialOrigin), and streams the
// answer back; every failure becomes an explanatory 502 page (Diagnose).
//
// Written on Beast's parser and serializer rather than as a generic proxy
// because Beast has no reverse proxy and no client connection pool, and the
// parts that guard the pooled origin connections are ours to get right:
// hop-by-hop fields are stripped both ways, bodies are re-framed (a single
// Content-Length or chunked), requests whose framing could be read two ways are
// refused with 400, idle origin connections last about 90 seconds and never
// outlive a change of their site's pins, and every read on either side has a
// deadline.
//
// Fetching in pieces is not part of this bridge: pieces wrap the origin
// exchange (fetchFromOrigin in bridge.cpp) and plug in there; until they exist
// a bridge always fetches whole responses over its pooled connections.
//
//   Bridge bridge;
//   bridge.Pins = &resolver;
//   co_spawn(io, serveHTTP(acceptor, bridge), detached);  // close the acceptor to end it

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "altls/bridge/origin.h"
#include "altls/bridge/pool.h"
#include "altls/pins/pinset.h"
#include "altls/pins/sources.h"
#include "base/clock.h"
#include "base/error.h"

namespace tavik::altls::bridge {

// How long each wait may last. The defaults are the bridge's; tests shorten them.
struct Deadlines {
  std::chrono::nanoseconds header = std::chrono::seconds(10);         // a request header, once it began
  std::chrono::nanoseconds idle = std::chrono::seconds(60);           // between requests on one connection
  std::chrono::nanoseconds body_read = std::chrono::seconds(60);      // each read of a body, either side
  std::chrono::nanoseconds origin_answer = std::chrono::seconds(60);  // the origin's response header
  std::chrono::nanoseconds write = std::chrono::seconds(60);          // each write, either side
};

class Bridge {
 public:
  explicit Bridge(base::Clock& clock = base::real_clock());
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  pins::PinSource* Pins = nullptr;  // pins for site names; not owned
  OriginAddrFunc OriginAddr;        // overrides the address lookup
  Dialer Dial;                      // origin TCP connections; empty: the system's
  std::function<void(std::string_view name, const pins::PinSet& pins)> OnVerified;
  std::function<void(std::string_view name, const base::Error& err)> OnError;
  bool ZoneListStale = false;  // the service knows zones this version does not
  Deadlines Limits;

  // Serves HTTP/1.1 requests on one accepted connection until either side
  // closes or a deadline passes.
  boost::asio::awaitable<void> ServeConn(boost::beast::tcp_stream client);

  OriginPool& Pool() { return pool_; }

 private:
  friend class BridgeExchange;
  boost::asio::thread_pool lookups_;  // pin and address lookups block; they run here
  OriginPool pool_;
};

// Accepts connections on `listener` and serves each with the bridge until the
// listener is closed. The listener must be bound to loopback by its owner.
boost::asio::awaitable<void> serveHTTP(boost::asio::ip::tcp::acceptor& listener, Bridge& bridge);

}  // namespace tavik::altls::bridge
