#pragma once
// The service resolver as a pin and address source: TLSA and A questions over
// DNS over TCP (RFC 1035 4.2.2, RFC 7766), through the tunnel's dialer when
// one is given. Pin sets are cached by name for their TTL; concurrent lookups
// of one name share one query (a caller that joins a running query waits for
// it, which the 5-second exchange limit bounds, and asks again itself when the
// caller that ran it was stopped).

#include <span>
#include <string>
#include <string_view>

#include "altls/pins/cache.h"
#include "altls/pins/pinset.h"
#include "altls/pins/singleflight.h"
#include "altls/pins/sources.h"
#include "base/error.h"

namespace tavik::altls::pins {

inline constexpr std::chrono::seconds kResolverTimeout{5};

// The pin set in a TLSA answer to `qname` ("_443._tcp.<name>."); errors wrap
// ErrNoPin, a name error is ErrNameUnknown itself.
base::Result<PinSet> pins_from_answer(std::span<const std::uint8_t> answer, std::string_view qname);

// "a.b.c.d:443" from an A answer about `name` (without the trailing dot).
base::Result<std::string> addr_from_answer(std::span<const std::uint8_t> answer, std::string_view name);

// One query and its answer over a fresh TCP connection to `addr`, through
// `dial` when set, within 5 s and the context.
base::Result<std::vector<std::uint8_t>> dns_exchange(const Context& ctx, const std::string& addr, const DialFunc& dial,
                                                     std::span<const std::uint8_t> query);

class ResolverPins : public PinSource, public AddrSource {
 public:
  std::string Addr;  // host:port of the service resolver
  DialFunc Dial;     // empty: the system's dialer
  NowFunc Now;       // empty: the system clock

  base::Result<PinSet> PinsFor(const Context& ctx, std::string_view name) override;
  base::Result<std::string> AddrFor(const Context& ctx, std::string_view name) override;

  // Blocks until `n` callers wait for the running pin lookup of `name`
  // (hostOnly form); lets a test hold a query until its peers have joined.
  void wait_for_pin_waiters(const std::string& name, int n) { pin_flights_.wait_for_waiters(name, n); }
  // The same for address lookups.
  void wait_for_addr_waiters(const std::string& name, int n) { addr_flights_.wait_for_waiters(name, n); }

 private:
  base::Clock::time_point now() const;
  base::Result<PinSet> query_pins(const Context& ctx, const std::string& name);
  base::Result<std::string> query_addr(const Context& ctx, const std::string& name);

  // A shared lookup's result, and whether the caller that ran it gave up
  // (stop or deadline) before it ended: then the others ask again themselves.
  template <class T>
  struct Flight {
    base::Result<T> result;
    bool cut_short = false;
  };

  pinCache cache;
  SingleFlight<Flight<PinSet>> pin_flights_;
  SingleFlight<Flight<std::string>> addr_flights_;
};

}  // namespace tavik::altls::pins
