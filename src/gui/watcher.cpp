// The connection watcher and its recovery ladder.

#include "gui/watcher.h"

#include <algorithm>
#include <optional>

#include "base/log.h"
#include "base/strfmt.h"
#include "clientflow/clientflow.h"
#include "dialorder/dialorder.h"
#include "firstcontact/front/front.h"
#include "gui/app.h"
#include "gui/connect.h"
#include "gui/driver.h"
#include "gui/node_tags.h"
#include "socksauth/socksauth.h"

namespace tavik::gui {
namespace {

using tunnelcheck::Verdict;

// The pinned node gets a few tries after a fresh bundle: a node whose settings
// just changed on the server may need a moment.
constexpr int kReturnTries = 4;
constexpr std::chrono::seconds kReturnPause{3};

clientflow::Flow flowOf(App& app) { return clientflow::Flow{.Env = &app.env, .Clock = &app.clock}; }

std::string sniOf(const std::vector<bundle::NodeEntry>& nodes, const std::string& id) {
  auto it = std::ranges::find(nodes, id, &bundle::NodeEntry::ID);
  return it == nodes.end() ? std::string() : it->SNI;
}

bool contains(const std::vector<bundle::NodeEntry>& nodes, const std::string& id) {
  return std::ranges::find(nodes, id, &bundle::NodeEntry::ID) != nodes.end();
}

}  // namespace

void monitor(App& app, std::stop_token stop) {
  auto lastProbe = app.clock.now();
  auto lastRefresh = lastProbe;
  while (app.clock.sleep_for(kWatcherTick, stop)) {
    updateCurrent(app);
    int failures = app.lock()->recovery.failures;
    auto now = app.clock.now();
    if (failures == 0) {
      if (now - lastProbe >= kProbeEvery) {
        lastProbe = now;
        probeRecovery(app);
        failures = app.lock()->recovery.failures;
      }
      // A probe that just failed starts the failing pace; a refresh through
      // that tunnel would only fail and count a second failure at once.
      now = app.clock.now();
      if (failures == 0 && now - lastRefresh >= kRefreshEvery) {
        lastRefresh = now;
        refreshBundle(app);
      }
    } else if (now - lastProbe >= kProbeEveryWhileFailing) {
      lastProbe = now;
      probeRecovery(app);
    }
  }
}

void updateCurrent(App& app) {
  std::shared_ptr<embed::Driver> driver;
  std::string pinned;
  std::vector<bundle::NodeEntry> built;
  {
    auto f = app.lock();
    driver = f->driver;
    pinned = f->pinnedID;
    built = f->engineNodes;
  }
  if (!driver) return;
  std::string inUse = pinned;
  if (inUse.empty()) {
    // The member's tag indexes the list the engine was built from, which a
    // refresh may since have replaced in `nodes`.
    int index = parseNodeIndex(driver->SelectedTag());
    if (index >= 0 && static_cast<std::size_t>(index) < built.size()) inUse = built[static_cast<std::size_t>(index)].ID;
  }
  auto f = app.lock();
  if (f->driver != driver) return;  // replaced meanwhile: its tag means nothing now
  if (inUse != f->currentID) {
    f->currentID = inUse;
    f->currentAt = app.clock.now();
  }
}

Verdict checkTunnel(App& app, const std::string& localProxy) {
  auto verdict = tunnelcheck::Check(localProxy, app.checkURL, tunnelcheck::kDefaultTimeout);
  auto f = app.lock();
  if (f->driver) {
    f->tunnelCheck = verdict.Kind;
    base::logf("tavik: tunnel check: %s", verdict.String());
    if (!verdict.OK()) {
      f->detail = verdict.Headline + " — " + verdict.WhoseMove;
      f->problem = true;
    }
  }
  return verdict;
}

void probeRecovery(App& app) {
  std::optional<Running> run = runningOf(*app.lock());
  if (!run) return;
  auto verdict = tunnelcheck::Check(run->socks, app.checkURL, tunnelcheck::kDefaultTimeout);
  bool recover;
  int failures;
  std::string current, sni;
  {
    auto f = app.lock();
    if (!still_running(*f, *run)) return;  // another connection took over during the check
    f->tunnelCheck = verdict.OK() ? "ok" : "recovering";
    recover = f->recovery.Observed(verdict.OK(), app.clock.now());
    current = f->currentID;
    failures = f->recovery.failures;
    sni = sniOf(f->nodes, current);
  }
  base::logf("tavik: recovery probe via %s (sni=%s): %s (fallback=%v)", current, sni, verdict.String(), recover);

  if (verdict.OK()) {
    auto f = app.lock();
    if (still_running(*f, *run) && f->problem)
      std::tie(f->detail, f->problem) = connectedDetail(f->tunMode, f->sysProxy, "", f->engineNodes.size());
    return;
  }
  // The status texts describe this connection; a disconnect meanwhile keeps its own.
  auto statusWhileConnected = [&app, &run](std::string text) {
    auto f = app.lock();
    if (!still_running(*f, *run)) return;
    f->detail = std::move(text);
    f->problem = false;
  };
  if (recover) {
    base::logf("tavik: the tunnel carried nothing %d times — recovering", Recovery::kFailuresToRecover);
    statusWhileConnected("this node stopped answering — trying another");
    if (!recoverViaPool(app, *run)) recoverAroundTunnel(app, *run);
    return;
  }
  if (failures > 0) statusWhileConnected("this node stopped answering — checking");
}

Verdict probeUntilOK(App& app, const std::string& localProxy, int tries, std::chrono::milliseconds pause,
                     std::chrono::milliseconds timeout) {
  Verdict last;
  for (int i = 0; i < std::max(tries, 1); ++i) {
    if (i > 0) app.clock.sleep_for(pause, {});
    last = tunnelcheck::Check(localProxy, app.checkURL, timeout);
    if (last.OK()) break;
  }
  return last;
}

bool recoverViaPool(App& app, const Running& run) {
  const auto& nodes = run.nodes;
  const auto& pinned = run.pinned;
  const auto& socks = run.socks;
  const auto candidates = dialorder::CandidateOrderSeeded(nodes, run.current, dialSeed(run.cfg, app.random));
  for (const auto& candidate : candidates) {
    base::logf("tavik: trying %s (sni=%s)", candidate.ID, candidate.SNI);
    if (!moveTo(app, run, nodes, candidate.ID, run.split)) {
      if (!still_running(*app.lock(), run)) return false;  // the connection is gone: nothing more to try
      continue;
    }
    auto verdict = tunnelcheck::Check(socks, app.checkURL, kCandidateCheckTimeout);
    base::logf("tavik: %s: %s", candidate.ID, verdict.Kind);
    if (!verdict.OK()) continue;

    auto loaded = clientflow::LoadVerifiedThroughTunnel(socks, run.cfg, flowOf(app));
    app.noteLoad(loaded ? nullptr : &loaded.error());
    if (!loaded) {
      base::logf("tavik: on %s, but the control plane is unreachable (%v) — staying here", candidate.ID,
                 loaded.error().Err);
      settle(app, run, candidate.ID, nodes);
      return true;
    }
    const bundle::Bundle& b = *loaded;
    const auto ent = b.EffectiveEntitlements();
    {
      auto f = app.lock();
      if (!still_running(*f, run)) return false;
      adopt(*f, b);
      f->zoneListVer = b.ZoneListVersion;
    }
    if (!pinned.empty() && contains(b.Nodes, pinned)) {
      const auto before = sniOf(nodes, pinned), after = sniOf(b.Nodes, pinned);
      base::logf("tavik: returning to %s (sni %s -> %s)", pinned, before, after);
      if (before == after) base::logf("tavik: note: the control plane still reports the same settings for %s", pinned);
      if (moveTo(app, run, b.Nodes, pinned, ent.SplitEnabled)) {
        auto back = probeUntilOK(app, socks, kReturnTries, kReturnPause, tunnelcheck::kDefaultTimeout);
        base::logf("tavik: %s: %s", pinned, back.Kind);
        if (back.OK()) {
          settle(app, run, pinned, b.Nodes);
          return true;
        }
        base::logf("tavik: %s still carries nothing — staying on %s", pinned, candidate.ID);
        if (!moveTo(app, run, b.Nodes, candidate.ID, ent.SplitEnabled)) return false;
      } else if (!still_running(*app.lock(), run)) {
        // The candidate's engine still runs when only the build failed; a
        // failed start took the connection down.
        return false;
      }
    }
    settle(app, run, candidate.ID, b.Nodes);
    return true;
  }
  return false;
}

bool moveTo(App& app, const Running& run, const std::vector<bundle::NodeEntry>& nodes, const std::string& id,
            bool splitAllowed) {
  auto next = app.newDriver(run.request(nodes, id, splitAllowed));
  if (!next) {
    // Driver builds name their step in their errors ("config: ...").
    base::logf("tavik: %s: %s", id, next.error().message());
    return false;
  }
  auto f = app.lock();
  if (!still_running(*f, run)) return false;  // disconnected or connected anew meanwhile: start nothing
  if (auto started = replaceEngine(app, *f, std::move(*next), nodes); !started) {
    base::logf("tavik: %s: start: %v", id, started.error());
    f->detail = startErr(started.error(), run.tun);
    f->problem = true;
    return false;
  }
  return true;
}

void settle(App& app, const Running& run, const std::string& id, const std::vector<bundle::NodeEntry>& nodes) {
  auto f = app.lock();
  if (!still_running(*f, run)) return;  // another connection or none: nothing of ours to report
  f->pinnedID = id;
  f->currentID = id;
  if (!f->selectedID.empty() && f->selectedID != id) {
    base::logf("tavik: %s did not come back — the node choice goes to automatic", f->selectedID);
    f->selectedID.clear();
  }
  f->currentAt = app.clock.now();
  f->recovery.Succeeded();
  std::tie(f->detail, f->problem) = connectedDetail(f->tunMode, f->sysProxy, "", nodes.size());
  base::logf("tavik: recovered on %s", id);
}

void recoverAroundTunnel(App& app, const Running& run) {
  const auto now = app.clock.now();
  {
    auto f = app.lock();
    if (!still_running(*f, run)) return;
    if (!f->recovery.MayLeaveTunnel(now)) {
      base::logf("tavik: the pool is deaf, but the last direct fetch was too recent — waiting");
      f->detail = "no node is answering — retrying shortly";
      f->problem = true;
      return;
    }
    f->recovery.NoteLeftTunnel(now);
    if (run.tun) {
      // The full tunnel would swallow the direct fetch. The connection stays
      // in force (same identity, same watcher) while its engine is down.
      base::logf("tavik: the whole pool is deaf — dropping the tunnel to reach the control plane");
      (void)f->driver->Stop();
      f->driver.reset();
      f->ksRecovering = true;
    }
    f->detail = "no node is answering — reconnecting";
    f->problem = false;
  }
  struct KillSwitchRecovered {
    App& app;
    bool armed;
    ~KillSwitchRecovered() {
      if (armed) app.lock()->ksRecovering = false;
    }
  } ksDone{app, run.tun};

  // Whether this connection is still the one in force; in TUN mode its
  // engine is down on purpose, so only its identity can tell.
  auto ours = [&run](const Fields& f) { return !f.ending && f.connection == run.connection; };

  const bool tun = run.tun;
  config::Client fetchCfg = run.cfg;
  fetchCfg.Timeout = std::min(fetchCfg.Timeout, kAroundTunnelTimeout);
  auto loaded = clientflow::LoadVerifiedFresh(app.front_fetch(), fetchCfg, flowOf(app));
  if (!loaded) {
    base::logf("tavik: recovery fetch failed: %v", loaded.error().Err);
    // A stopped driver is not started twice: the old engine comes back as a
    // new driver on the same nodes and pin, built before the mutex is taken.
    base::Result<std::shared_ptr<embed::Driver>> again = base::fail("no engine to restore");
    if (tun) again = app.newDriver(run.request(run.nodes, run.pinned, run.split));
    auto f = app.lock();
    if (!ours(*f)) return;
    f->detail = "no node is answering, and the control plane cannot be reached either";
    f->problem = true;
    if (tun && !f->driver && again && (*again)->Start()) {
      f->driver = std::move(*again);
      f->engineNodes = run.nodes;
    }
    return;
  }
  const bundle::Bundle& b = *loaded;
  auto next = app.newDriver(run.request(b.Nodes, "", run.split));
  if (!next) {
    auto f = app.lock();
    if (ours(*f)) {
      f->detail = "reconnect: " + next.error().message();
      f->problem = true;
    }
    return;
  }
  auto f = app.lock();
  if (!ours(*f)) return;  // the person disconnected during the fetch: start nothing
  if (auto started = replaceEngine(app, *f, std::move(*next), b.Nodes); !started) {
    f->detail = "reconnect: " + startErr(started.error(), tun);
    f->problem = true;
    return;
  }
  f->nodes = b.Nodes;
  f->selectedID.clear();
  f->pinnedID.clear();
  f->currentID.clear();
  f->recovery.Succeeded();
  f->currentAt = app.clock.now();
  std::tie(f->detail, f->problem) = connectedDetail(tun, f->sysProxy, "", b.Nodes.size());
  base::logf("tavik: reconnected around the tunnel on %d node(s)", b.Nodes.size());
}

httpclient::DialFunc tunnelDial(const config::Client& cfg) {
  if (cfg.SocksListen.empty() || cfg.SocksPort <= 0 || cfg.SocksPort > 65535) {
    auto why = base::errorf("local proxy address %q port %d unusable", cfg.SocksListen, cfg.SocksPort);
    return [why](const httpclient::DialContext&, const std::string&, std::uint16_t) -> base::Result<bypass::Conn> {
      return base::fail(base::errorf("zarn: no route through the tunnel: %w", why));
    };
  }
  return [host = cfg.SocksListen, port = static_cast<std::uint16_t>(cfg.SocksPort)](
             const httpclient::DialContext& ctx, const std::string& target, std::uint16_t targetPort) {
    // The credentials are read per dial: they may change while a service runs.
    std::optional<httpclient::Socks5Auth> auth;
    if (auto a = socksauth::Current().Proxy()) auth = httpclient::Socks5Auth{a->User, a->Password};
    return httpclient::Socks5Dialer(host, port, std::move(auth))(ctx, target, targetPort);
  };
}

}  // namespace tavik::gui
