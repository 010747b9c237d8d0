#pragma once
// What one running instance is made of, shared by its inbounds and outbounds.
// Every coroutine the instance spawns holds the core alive, so closing can
// wait for them to end (or, after a deadline, let the io_context destroy
// them) without any of them touching freed memory.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/io/asio.h"
#include "engine/io/time_source.h"
#include "engine/core/cache_file.h"
#include "engine/core/connections.h"
#include "engine/core/engine_log.h"
#include "engine/outbound/outbound.h"
#include "engine/core/router.h"
#include "engine/dns/resolver.h"

namespace tavik::engine {

// Sessions one inbound serves at once. A desktop's applications rarely keep
// more than a few hundred connections through a local proxy (a browser caps
// itself at a few hundred per proxy); 4096 leaves room for several of them,
// while a runaway or hostile local client cannot take the process's
// descriptors (each session holds two or three) past a raised limit of 16384.
inline constexpr std::size_t kMaxSessions = 4096;

struct InstanceOptions {
  // A connection must be set up in this time: the client's proxy handshake
  // (or HTTP request head) and the whole dial of its upstream (TCP, TLS,
  // WebSocket, gRPC, the protocol header, any detour) together. On expiry the
  // dial is cancelled, the sockets it opened close, and the client gets the
  // inbound's failure answer.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(15)};
  // A relayed connection, or a forwarded HTTP request, on which nothing moves
  // either way for this long is closed (zero: never).
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(5)};
  // close() waits this long for connections to wind down before abandoning them.
  std::chrono::milliseconds close_timeout{std::chrono::seconds(3)};
  // More sessions than this on one inbound: new connections are closed at once.
  std::size_t max_sessions = kMaxSessions;
  // The time deadlines and idle limits run on; null: the steady clock.
  std::shared_ptr<TimeSource> time;
};

class Inbound {
 public:
  virtual ~Inbound() = default;
  virtual const std::string& tag() const = 0;
  [[nodiscard]] virtual base::Status listen() = 0;  // bind; on the engine's thread before it runs
  virtual void start() = 0;                         // begin accepting
  virtual void close() = 0;                         // stop accepting
  virtual std::uint16_t port() const = 0;           // the bound port
};

struct EngineCore : std::enable_shared_from_this<EngineCore>, OutboundSet {
  explicit EngineCore(asio::any_io_executor ex) : executor(std::move(ex)) {}
  Outbound* find(std::string_view tag) const override {
    auto it = by_tag.find(tag);
    return it == by_tag.end() ? nullptr : it->second;
  }

  asio::any_io_executor executor;
  InstanceOptions options;
  EngineLog log;
  std::unique_ptr<CacheFile> cache;
  Connections connections;
  std::vector<std::unique_ptr<Outbound>> outbounds;
  std::map<std::string, Outbound*, std::less<>> by_tag;
  Router router;
  // The "dns" section's resolver (the TUN inbound's hijacked DNS, fake
  // address lookups), and its servers' tags.
  std::unique_ptr<dns::Resolver> dns;
  std::set<std::string, std::less<>> dns_servers;
  bool store_fakeip = false;
  std::vector<std::unique_ptr<Inbound>> inbounds;
  bool closing = false;

  TimeSource& time() const { return options.time ? *options.time : steady_time(); }
};

}  // namespace tavik::engine
