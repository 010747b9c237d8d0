#pragma once
// Delivery of spooled reports to the collector's probe endpoint: through the
// tunnel when one is up (SOCKS5 at the local proxy with its current
// credentials), and with the system's ordinary routing when the person allowed
// direct delivery, at most once per cool-down apart from a short burst.
//
// The HTTP exchange is httpclient's (libcurl): a fresh connection per post, no
// redirects, one time-out over the whole exchange.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "diag/schedule.h"
#include "httpclient/httpclient.h"

namespace tavik::diag {

inline constexpr base::ErrorKind kNoRoute{"diag.no_route"};
inline constexpr base::ErrorKind kAnswered{"diag.answered"};

inline constexpr std::string_view kCollectorURL = "https://collector.zarn.network/v1/probe";

// Where reports and uploads go and how long a report post may take.
struct Collector {
  std::vector<std::string> URLs{std::string(kCollectorURL)};
  std::string ca_file;  // extra trust anchors (PEM); empty: the system's
  Duration PostTimeout = std::chrono::seconds(20);
};

// Each probe address with a trailing "/v1/probe" replaced by "/v1/support".
std::vector<std::string> SupportURLs(const std::vector<std::string>& probe_urls);

// "host:port" or "[v6]:port"; nothing when malformed.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view address);

// A dial function through the local proxy at `socks_addr`, presenting the
// local proxy's credentials as they are when each connection is opened.
httpclient::DialFunc tunnel_dial(const std::string& socks_addr);

// "%d %s": the status and its standard reason phrase, when it has one.
std::string status_text(long status);

// POSTs a report; a 2xx status is delivered and the answer's body is left
// unread, any other status fails with "diag: %s answered %s".
base::Status post_report(const std::string& url, std::string_view bytes, const httpclient::Options& options);

struct Sender {
  std::string Name;  // "tunnel" or "direct"
  bool Direct = false;
  std::function<base::Status(std::string_view bytes)> Send;
};

struct Ladder {
  std::vector<Sender> Senders;
  bool ConsentedDirect = false;
  Duration DirectCooldown = std::chrono::hours(6);
  Duration DirectGap{};  // zero: 2 minutes
  std::optional<Time> lastDirect;

  // The name of the first sender that took the report, else
  // "diag: no route for the report". A direct success stamps lastDirect.
  base::Result<std::string> Deliver(std::string_view bytes, Time now);
  bool directAllowed(Time now) const;
};

// One "tunnel" sender per collector address when a local proxy address is
// given, then one "direct" sender per address when direct is consented.
Ladder BuildLadder(const std::string& socks_addr, bool direct, const Collector& collector = {});

}  // namespace tavik::diag
