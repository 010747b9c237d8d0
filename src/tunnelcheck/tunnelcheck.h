#pragma once
// Does the running tunnel carry traffic right now? One small HTTPS request
// through the local proxy to the connectivity-check URL, turned into one of
// four verdicts, each with fixed texts: what happened, what it means, and
// whose move it is. Stateless; every call builds its own client and
// connections, so each verdict reflects a fresh path through the node.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpclient/httpclient.h"

namespace tavik::tunnelcheck {

using Kind = std::string;
inline constexpr std::string_view kOK = "ok";
inline constexpr std::string_view kNoTraffic = "no_traffic";
inline constexpr std::string_view kWrongAnswer = "wrong_answer";
inline constexpr std::string_view kCheckUnavailable = "check_unavailable";

inline constexpr std::chrono::milliseconds kDefaultTimeout{8000};
inline constexpr std::chrono::milliseconds kLocalDialLimit{2000};
inline constexpr std::size_t kBodyReadLimit = 4096;

struct Verdict {
  tunnelcheck::Kind Kind;
  std::string Headline;
  std::string Detail;
  std::string WhoseMove;
  long Status = 0;                   // HTTP status of the answer, 0 when there was none
  std::chrono::nanoseconds Took{0};  // from the start of the check until the verdict
  std::optional<base::Error> Err;

  bool OK() const { return Kind == kOK; }
  // "<kind> (<ms>ms): <headline> — <detail> <whose move>" and " [<error>]".
  std::string String() const;
};

// A verdict of that kind with its fixed texts.
Verdict Make(std::string_view kind);

struct CheckOptions {
  std::string CAFile;  // trust anchors for the check URL; empty: the system's
};

// Through the local proxy at `proxy` ("host:port"), presenting the current
// local proxy credentials when a user name is set. A time-out of 0 or less is
// 8 seconds; the local dial gets the smaller of it and 2 seconds.
Verdict Check(const std::string& proxy, const std::string& url, std::chrono::milliseconds timeout,
              const CheckOptions& options = {});

// Through any dialer.
Verdict CheckThrough(const httpclient::DialFunc& dial, const std::string& url, std::chrono::milliseconds timeout,
                     const CheckOptions& options = {});

}  // namespace tavik::tunnelcheck
