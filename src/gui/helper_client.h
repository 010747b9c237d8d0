#pragma once
// The application's side of the privileged helper's socket: one connection
// per call, so the connect, the heartbeat and the watcher may call at once
// without a lock.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "helper/protocol.h"

namespace tavik::gui {

// The call could not connect to the helper's socket.
inline constexpr base::ErrorKind kHelperNotReachable{"helper.not_reachable"};

struct HelperSocket {
  std::string path{helper::kSocketPath};
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(3)};
  // One deadline for writing the request and reading the response.
  std::chrono::milliseconds callTimeout{std::chrono::seconds(30)};
};

// One request, one response. Errors: "helper not reachable: %w" (cannot
// connect), the socket's error unchanged (cannot write), "helper response: %w"
// (cannot read or decode the answer in time).
base::Result<helper::Response> helperCall(const HelperSocket& socket, std::string_view op,
                                          const nlohmann::json* config = nullptr, bool killSwitch = false);

struct HelperPing {
  bool reachable = false;  // the call worked and "ok" was true
  std::int64_t version = 0;
};
HelperPing helperPing(const HelperSocket& socket);

}  // namespace tavik::gui
