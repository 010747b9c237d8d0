// Resetting the system's DNS settings through the privileged helper, which
// restores what a TUN connection changed.

#include "base/log.h"
#include "gui/app.h"
#include "gui/pending.h"

namespace tavik::gui {
namespace {

constexpr const char* kTunnelOwnsDNS = "a tunnel owns the system DNS — disconnect first";

}  // namespace

// A full tunnel (or a connect that may be bringing one up) owns the system's
// resolver; resetting it underneath would cut the tunnel's name resolution.
State App::ResetSystemDNS() {
  {
    std::lock_guard lock(mu);
    if (busy || (driver && tunMode)) {
      detail = std::string("reset DNS: ") + kTunnelOwnsDNS;
      problem = true;
      return state();
    }
    busy = true;
  }
  auto reset = helperResetDNS(*this);
  std::lock_guard lock(mu);
  busy = false;
  if (!reset) {
    detail = "reset DNS: " + reset.error().message();
    problem = true;
  } else {
    detail = reset->empty() ? "system DNS reset" : *reset;
    problem = false;
  }
  return state();
}

// The page's start-up repair: an earlier run may have ended with the resolver
// still pointing at its tunnel. Only the helper changes the resolver, so
// without it there is nothing to repair; with a connection up or on its way the
// resolver is the tunnel's. The outcome goes to the log, never to the status
// line: the person did not ask for it.
State App::ResetStaleDNS() {
  {
    std::lock_guard lock(mu);
    if (busy || driver) return state();
  }
  if (!helperIsInstalled()) return snapshot();
  {
    std::lock_guard lock(mu);
    if (busy || driver) return state();
    busy = true;
  }
  if (auto reset = helperResetDNS(*this); !reset)
    base::logf("tavik: start-up DNS reset: %v", reset.error());
  else
    base::logf("tavik: start-up DNS reset: %s", reset->empty() ? "system DNS reset" : *reset);
  std::lock_guard lock(mu);
  busy = false;
  return state();
}

}  // namespace tavik::gui
