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
  std::optional<BusyGuard> busy;
  {
    auto f = lock();
    if (!f->busy && !(f->driver && f->tunMode)) busy = BusyGuard::take(*this, *f);
    if (!busy) {
      f->detail = std::string("reset DNS: ") + kTunnelOwnsDNS;
      f->problem = true;
    }
  }
  if (!busy) return snapshot();
  auto reset = helperResetDNS(*this);
  {
    auto f = lock();
    if (!reset) {
      f->detail = "reset DNS: " + reset.error().message();
      f->problem = true;
    } else {
      f->detail = reset->empty() ? "system DNS reset" : *reset;
      f->problem = false;
    }
  }
  return snapshot();
}

// The page's start-up repair: an earlier run may have ended with the resolver
// still pointing at its tunnel. Only the helper changes the resolver, so
// without it there is nothing to repair; with a connection up or on its way the
// resolver is the tunnel's. The outcome goes to the log, never to the status
// line: the person did not ask for it.
State App::ResetStaleDNS() {
  {
    auto f = lock();
    if (f->busy || f->driver) return snapshot();
  }
  if (!helperIsInstalled()) return snapshot();
  std::optional<BusyGuard> busy;
  {
    auto f = lock();
    if (!f->driver) busy = BusyGuard::take(*this, *f);
  }
  if (!busy) return snapshot();
  if (auto reset = helperResetDNS(*this); !reset)
    base::logf("tavik: start-up DNS reset: %v", reset.error());
  else
    base::logf("tavik: start-up DNS reset: %s", reset->empty() ? "system DNS reset" : *reset);
  busy.reset();
  return snapshot();
}

}  // namespace tavik::gui
