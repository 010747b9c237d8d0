#pragma once
// The person's upload of the history to support, which answers with a short
// code. With the address to be included and a tunnel up, the upload leaves
// outside the tunnel when it can (the collector's name resolved through the
// tunnel, the connection opened by the outside dialer) and through the tunnel
// otherwise; the address note says which. Without the address, the tunnel is
// tried before the ordinary route.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "diag/delivery.h"
#include "diag/records.h"
#include "diag/schedule.h"
#include "httpclient/httpclient.h"

namespace tavik::diag {

inline constexpr base::ErrorKind kSwitchedOff{"diag.switched_off"};
inline constexpr base::ErrorKind kNoChecks{"diag.no_checks"};
inline constexpr base::ErrorKind kNotACode{"diag.not_a_code"};

inline constexpr std::string_view kNoteKillSwitch = "kill_switch";
inline constexpr std::string_view kNoteNoEscape = "no_escape";
inline constexpr std::string_view kNoteEscapeFailed = "escape_failed";
inline constexpr std::string_view kNoteViaNode = "via_node";
inline constexpr std::string_view kNoteNotKept = "not_kept";

inline constexpr std::size_t kSupportAnswerLimit = 65'536;
inline constexpr int kSupportEntries = 200;

struct SupportResult {
  std::string code;
  std::int64_t expires_at = 0;
  bool address_kept = false;
  std::string via;  // "outside", "tunnel" or "direct"
  std::string address_note;
  int runs = 0;
  friend bool operator==(const SupportResult&, const SupportResult&) = default;
};

// The collector host's addresses, looked up through the tunnel.
using ResolveFunc = std::function<base::Result<std::vector<std::string>>(const std::string& host, std::stop_token)>;
// One POST of the upload on a route; stands in for the HTTP exchange in tests.
using SupportPostFunc = std::function<base::Result<httpclient::Response>(
    const std::string& route, const std::string& url, std::string_view body, std::stop_token)>;

struct SupportInput {
  std::string StateDir;
  std::string AppVersion;
  std::string Platform;
  std::string Network;
  std::string Carrier;
  std::string Country;
  bool IncludeAddress = false;
  std::string SocksAddr;         // empty: no tunnel is up
  httpclient::DialFunc Outside;  // dials next to the tunnel; may be absent
  std::string Blocked;           // why leaving the tunnel is not allowed; may be empty
  ResolveFunc Resolve;           // needed by the outside route for a host name
  SupportPostFunc Post;          // empty: the real HTTP post
  Time Now{};                    // zero: now
  Collector collector;           // probe addresses; support ones derive from them
  Duration Deadline = std::chrono::seconds(60);
};

// The JSON body of the upload.
std::string encode_support_upload(const SupportInput& in, std::int64_t sent_at, const std::vector<Entry>& history);
// The collector's answer: an object with a non-empty "code"; else kNotACode.
base::Result<SupportResult> parse_support_answer(std::string_view body);

// The routes to try in order and the address note set before any is tried.
struct SupportPlan {
  std::vector<std::string> routes;
  std::string note;
  friend bool operator==(const SupportPlan&, const SupportPlan&) = default;
};
SupportPlan plan_support_routes(const SupportInput& in);

base::Result<SupportResult> SendToSupport(std::stop_token stop, const SupportInput& in);

}  // namespace tavik::diag
