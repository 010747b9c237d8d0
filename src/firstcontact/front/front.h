#pragma once
// The reality front: the control-plane call made through one of the bootstrap
// nodes, by a temporary in-process engine whose local mixed proxy listens on
// a free loopback port. Up to three nodes are tried, one at a time.

#include <chrono>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "firstcontact/firstcontact.h"

namespace tavik::firstcontact {

// A running engine; stopped and discarded when destroyed.
class FrontTunnel {
 public:
  virtual ~FrontTunnel() = default;
};

// Starts an engine from a configuration document.
using TunnelStarter = std::function<base::Result<std::unique_ptr<FrontTunnel>>(const nlohmann::json& document)>;

// The in-process engine.
base::Result<std::unique_ptr<FrontTunnel>> StartEngineTunnel(const nlohmann::json& document);

struct RealityFrontOptions {
  TunnelStarter Start = StartEngineTunnel;
  std::size_t MaxNodes = 3;
  std::chrono::milliseconds FetchTimeout{20'000};  // the fetch through the tunnel
  std::chrono::milliseconds WaitLimit{4'000};      // for the local listener to come up
  std::chrono::milliseconds DialTimeout{300};      // each probe of the listener
  std::chrono::milliseconds ProbePause{100};       // after a failed probe
};

FrontFetcher MakeRealityFrontFetch(RealityFrontOptions options = {});

// The front fetcher every caller passes (the defaults above).
LoadResult RealityFrontFetch(std::stop_token stop, const FrontRequest& request);

}  // namespace tavik::firstcontact
