#pragma once
// Reachability measurement: is it the service, or the network the person is on?
// Handshake probes (a TCP connect, a TLS handshake) against a ladder of
// reference sites in three tiers, a reading of which tiers answered, and a
// guess of the country the device is in. Pure measurement: no state, no files,
// nothing sent beyond the probes themselves.
//
// The TCP dial and the TLS handshake are written on plain sockets and OpenSSL
// rather than through Asio, because the probe must see the raw errno and the
// OpenSSL error of each failure to classify it; wrapping them in another
// library's error codes loses exactly the detail that tells a reset from an
// alert.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"

namespace tavik::nodecheck {

// ---- Records ----

using Tier = std::string;  // "foreign", "domestic", "state"
inline constexpr std::string_view kForeign = "foreign";
inline constexpr std::string_view kDomestic = "domestic";
inline constexpr std::string_view kState = "state";

struct Target {
  nodecheck::Tier Tier;
  std::string Host;  // host:port to dial
  std::string Name;  // server name sent in the handshake
  friend bool operator==(const Target&, const Target&) = default;
};

using Stage = std::string;  // "none", "tcp", "tls"
using Mode = std::string;   // "ok", "timeout", "tls_alert", "unreachable", "dns", "refused", "reset", "closed", "other"

// What the platform reported for a failed step, kept raw so that `classify`
// is the one place that interprets it.
struct ProbeError {
  enum class Source {
    kDeadline,     // our own deadline passed
    kCancelled,    // the caller asked us to stop
    kSystem,       // an errno from a socket call
    kResolver,     // getaddrinfo failed; code is the EAI_ value
    kTlsAlert,     // the peer sent a TLS alert; code is the alert number
    kEndOfStream,  // the peer closed (cleanly or not) in the middle of the exchange
    kTls,          // another OpenSSL failure; code is the packed ERR_ value
    kOther,
  };
  Source source = Source::kOther;
  int code = 0;
  std::string message;
  friend bool operator==(const ProbeError&, const ProbeError&) = default;
};

struct Result {
  nodecheck::Stage Stage = "none";
  nodecheck::Mode Mode = "other";
  std::string ServerName;
  std::chrono::nanoseconds Took{};
  int Status = 0;
  std::optional<ProbeError> Err;  // never serialised
};

// The caller's context: a stop request ends the probe early; `deadline`, when
// set, bounds it as well as the probe's own time-out does.
struct Context {
  std::stop_token stop;
  std::optional<base::SteadyTime> deadline;
};

// Dials `address` ("host:port") over `network` ("tcp") before `ctx` runs out;
// returns a connected socket.
using DialFunc = std::function<std::expected<base::UniqueFd, ProbeError>(const Context& ctx, std::string_view network,
                                                                         std::string_view address)>;

// The plain system dialer used when a probe is given none.
std::expected<base::UniqueFd, ProbeError> system_dial(const Context& ctx, std::string_view network,
                                                      std::string_view address);

// Called with each new socket before it connects (to bind it to an interface,
// say); an error ends that attempt with that error.
using SocketHook = std::function<std::optional<ProbeError>(int fd)>;
std::expected<base::UniqueFd, ProbeError> hooked_dial(const Context& ctx, std::string_view network,
                                                      std::string_view address, const SocketHook& hook);
// The system dialer with `hook` applied to every socket it opens.
DialFunc dial_with_hook(SocketHook hook);

// ---- Countries ----

std::string CountryFromMCC(std::string_view mcc);
std::string CountryFromTimeZone(std::string_view zone);
std::string GuessCountry(std::string_view mcc, std::string_view zone);

// The name of the system's local time zone on Linux: TZ (a leading ':' and a
// zoneinfo path prefix removed), else the first line of <root>/etc/timezone,
// else the target of the <root>/etc/localtime link after "zoneinfo/". Empty
// when none says.
std::string LocalTimeZone(std::string_view tz_env, const std::string& root = "/");

// ---- Probes ----

inline constexpr std::chrono::seconds kDefaultTimeout{8};

Result TCP(const Context& ctx, const DialFunc& dial, std::string_view address, std::chrono::nanoseconds timeout,
           base::Clock& clock = base::real_clock());
Result TLSHandshake(const Context& ctx, const DialFunc& dial, std::string_view address, std::string_view server_name,
                    std::chrono::nanoseconds timeout, base::Clock& clock = base::real_clock());

// Maps a probe failure to its outcome class; nullopt is "ok".
Mode classify(const std::optional<ProbeError>& err);

// ---- Ladder ----

std::vector<Target> LadderFor(std::string_view country);
std::vector<Target> PickTargets(std::string_view country, std::int64_t seed);
using TierResults = std::map<Tier, std::vector<Result>>;
TierResults RunLadder(const Context& ctx, const DialFunc& dial, const std::vector<Target>& targets,
                      std::chrono::nanoseconds timeout, base::Clock& clock = base::real_clock());
bool Reached(const std::vector<Result>& results);
std::string Read(const TierResults& results);
std::vector<std::string> LadderCountries();

}  // namespace tavik::nodecheck
