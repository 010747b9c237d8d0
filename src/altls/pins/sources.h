#pragma once
// What the fronts and the bridge ask before any byte goes to an origin: the
// pins of a site name and the address to dial for it.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "altls/pins/pinset.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"

namespace tavik::altls::pins {

// The caller's cancellation context: a stop request or the deadline, whichever
// comes first, ends the lookup.
struct Context {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// Opens a connection to `address` ("host:port") over `network` ("tcp") before
// the context runs out; the tunnel's dialer when lookups must stay inside it.
using DialFunc =
    std::function<base::Result<base::UniqueFd>(const Context& ctx, std::string_view network, std::string_view address)>;

// The instant used for cache expiry; tests give a ManualClock's.
using NowFunc = std::function<base::Clock::time_point()>;

class PinSource {
 public:
  virtual ~PinSource() = default;
  virtual base::Result<PinSet> PinsFor(const Context& ctx, std::string_view name) = 0;
};

class AddrSource {
 public:
  virtual ~AddrSource() = default;
  // "a.b.c.d:443" (an address with ':' in square brackets).
  virtual base::Result<std::string> AddrFor(const Context& ctx, std::string_view name) = 0;
};

// host and port 443 as one text.
std::string with_port_443(std::string_view host);

}  // namespace tavik::altls::pins
