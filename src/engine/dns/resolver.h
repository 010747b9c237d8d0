#pragma once
// Resolver: the TUN mode's DNS. The TUN inbound hands it every DNS packet
// that enters the tunnel (a raw query) and sends back the raw answer it
// gives; the router asks it which domain a fake address stands for.
//
// A query goes to the first rule that matches it (query type, domain,
// domain suffix), else to the "final" server. A "predefined" rule answers
// itself (rcode and records). The "fakeip" server answers A and AAAA with an
// address from its pool and nothing else (an empty answer); the "local"
// server passes the query to the system's resolver outside the tunnel (the
// injected `Exchange`) and caches its answers. "ipv4_only" answers every
// AAAA query with an empty answer before any server sees it. A rule's
// "rewrite_ttl" sets the TTL of every record of the answers it routes.
//
// With a cache file and "store_fakeip", the fake-address map is read from it
// at start and written back whenever a domain gets a new address.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "engine/core/cache_file.h"
#include "engine/dns/cache.h"
#include "engine/dns/config.h"
#include "engine/dns/fakeip.h"
#include "engine/dns/message.h"

namespace tavik::engine::dns {

// One exchange with the system's resolver: a raw query out, the raw answer back.
using Exchange = std::function<base::Result<Bytes>(ByteView query)>;

// TTL of fake answers when no rule rewrites it.
inline constexpr std::uint32_t kFakeIpTtl = 600;

struct ResolverDeps {
  Clock clock;
  Exchange local;                   // the "local" server's way out
  CacheFile* cache_file = nullptr;  // with store_fakeip: where the fake map lives
  bool store_fakeip = false;
  std::size_t fakeip_capacity = kFakeIpCapacity;
};

class Resolver {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<Resolver>> create(DnsConfig config, ResolverDeps deps);

  // The raw answer to a raw query. A query that cannot be read but has a
  // header gets FORMERR; fewer than 12 bytes, or a packet that is itself an
  // answer, get nothing (an empty result).
  Bytes answer(ByteView query);
  // The domain a fake address stands for.
  std::optional<std::string> domain_of(const IpAddress& address) const;
  bool is_fake(const IpAddress& address) const;

 private:
  struct Route {
    const ServerConfig* server = nullptr;
    const RuleConfig* rule = nullptr;
  };
  Resolver(DnsConfig config, ResolverDeps deps);
  Route route(const Question& q) const;
  Message resolve(const Message& query);
  Message fake_answer(const Message& query, const Question& q);
  Message local_answer(const Message& query, const Question& q, const ServerConfig& server);
  void save_fakeip();

  DnsConfig config_;
  ResolverDeps deps_;
  AnswerCache cache_;
  std::unique_ptr<FakeIpPool> fakeip_;  // of the first fakeip server
};

}  // namespace tavik::engine::dns
