#pragma once
// Pins and addresses read from the zone registry contract on the registry
// chain: eth_call to every configured provider at once, and an answer counts
// only when enough distinct providers return identical bytes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "altls/pins/cache.h"
#include "altls/pins/chain_abi.h"
#include "altls/pins/singleflight.h"
#include "altls/pins/sources.h"
#include "base/error.h"

namespace tavik::httpclient {
class Client;
}

namespace tavik::altls::pins {

// The IP addresses of an ordinary Internet name, as texts.
using LookupIPFunc = std::function<base::Result<std::vector<std::string>>(const Context& ctx, std::string_view host)>;

inline constexpr int kDefaultAgreement = 2;
inline constexpr int kMaxCnameHops = 8;
inline constexpr std::size_t kRPCBodyLimit = 1048576;
inline constexpr std::chrono::seconds kRPCTimeout{10};

// An address chased through the chain and how long it may be kept.
struct ChasedAddr {
  std::string ip;
  std::chrono::nanoseconds ttl{0};
};

class ChainPins : public PinSource, public AddrSource {
 public:
  std::vector<std::string> RPCURLs;  // one per provider
  std::string Registry;              // "0x" and 40 hexadecimal digits
  DialFunc Dial;                     // set: the reader runs on the tunnel
  int Agreement = 0;                 // zero or less: 2
  NowFunc Now;                       // empty: the system clock
  LookupIPFunc LookupIP;             // empty: the system resolver, IPv4 only

  ChainPins();
  // Stops the provider calls still running and waits for them.
  ~ChainPins() override;
  ChainPins(const ChainPins&) = delete;
  ChainPins& operator=(const ChainPins&) = delete;

  base::Result<PinSet> PinsFor(const Context& ctx, std::string_view name) override;
  base::Result<std::string> AddrFor(const Context& ctx, std::string_view name) override;

  // The record data that `need` distinct providers agree on for the record
  // of `query` with type `rtype`; `site` names the site in messages.
  base::Result<Bytes> agreed(const Context& ctx, std::string_view query, std::string_view rtype, std::string_view site);

  // The IPv4 address of `site` through A records and CNAMEs on the chain, and
  // the smallest positive TTL met on the way.
  base::Result<ChasedAddr> chaseAddr(const Context& ctx, const std::string& site);

  // Blocks until `n` callers wait for the running pin lookup of `name`
  // (tests hold the first lookup until the others have joined it).
  void wait_for_pin_waiters(const std::string& name, int n) { pin_flights_.wait_for_waiters(name, n); }

  // The providers as they are counted: RPCURLs without empty and repeated
  // entries (a URL differing only in the case of its scheme and host, or by a
  // trailing "/", is the same provider).
  std::vector<std::string> providers() const;

 private:
  struct Tasks;
  base::Status configured() const;
  base::Result<ChasedAddr> lookupOutside(const Context& ctx, const std::string& site, const std::string& target,
                                         std::chrono::nanoseconds ttl);
  base::Clock::time_point now() const;
  std::shared_ptr<const httpclient::Client> client();

  // A shared lookup's result, and whether the caller that ran it gave up
  // (stop or deadline) before it ended: then the others ask again themselves.
  template <class T>
  struct ChainFlight {
    base::Result<T> result;
    bool cut_short = false;
  };
  base::Result<PinSet> lookup_pins(const Context& ctx, const std::string& site);
  base::Result<std::string> lookup_addr(const Context& ctx, const std::string& site);

  pinCache cache_;
  addrCache addrs_;
  std::once_flag client_once_;
  std::shared_ptr<const httpclient::Client> client_;
  std::shared_ptr<Tasks> tasks_;
  SingleFlight<ChainFlight<PinSet>> pin_flights_;
  SingleFlight<ChainFlight<std::string>> addr_flights_;
};

// Pins from the chain, addresses from another source (the resolver).
class ChainFirst : public PinSource, public AddrSource {
 public:
  std::shared_ptr<ChainPins> Chain;
  std::shared_ptr<AddrSource> Addr;

  base::Result<PinSet> PinsFor(const Context& ctx, std::string_view name) override;
  base::Result<std::string> AddrFor(const Context& ctx, std::string_view name) override;
};

}  // namespace tavik::altls::pins
