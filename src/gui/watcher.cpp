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

// The stop token of the connection that runs now; none when disconnected.
// Caller holds the App mutex.
std::optional<std::stop_token> connectionOf(const App& app) {
  if (!app.stop) return std::nullopt;
  return app.stop->get_token();
}

// Whether the connection captured as `conn` is still the one in force, i.e.
// nobody disconnected meanwhile. Caller holds the App mutex.
bool stillConnected(const App& app, const std::optional<std::stop_token>& conn) {
  return conn && app.stop && !conn->stop_requested() && app.stop->get_token() == *conn;
}

}  // namespace

void monitor(App& app, std::stop_token stop) {
  auto lastProbe = app.clock.now();
  auto lastRefresh = lastProbe;
  while (app.clock.sleep_for(kWatcherTick, stop)) {
    updateCurrent(app);
    int failures;
    {
      std::lock_guard lock(app.mu);
      failures = app.recovery.failures;
    }
    auto now = app.clock.now();
    if (failures == 0) {
      if (now - lastProbe >= kProbeEvery) {
        lastProbe = now;
        probeRecovery(app);
        std::lock_guard lock(app.mu);
        failures = app.recovery.failures;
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
  std::vector<bundle::NodeEntry> nodes;
  {
    std::lock_guard lock(app.mu);
    driver = app.driver;
    pinned = app.pinnedID;
    nodes = app.nodes;
  }
  if (!driver) return;
  std::string inUse = pinned;
  if (inUse.empty()) {
    int index = parseNodeIndex(driver->SelectedTag());
    if (index >= 0 && static_cast<std::size_t>(index) < nodes.size()) inUse = nodes[static_cast<std::size_t>(index)].ID;
  }
  std::lock_guard lock(app.mu);
  if (app.driver != driver) return;  // replaced meanwhile: its tag means nothing now
  if (inUse != app.currentID) {
    app.currentID = inUse;
    app.currentAt = app.clock.now();
  }
}

Verdict checkTunnel(App& app, const std::string& localProxy) {
  auto verdict = tunnelcheck::Check(localProxy, tunnelcheck::CheckURL(), tunnelcheck::kDefaultTimeout);
  std::lock_guard lock(app.mu);
  if (app.driver) {
    app.tunnelCheck = verdict.Kind;
    base::logf("tavik: tunnel check: %s", verdict.String());
    if (!verdict.OK()) {
      app.detail = verdict.Headline + " — " + verdict.WhoseMove;
      app.problem = true;
    }
  }
  return verdict;
}

void probeRecovery(App& app) {
  std::string socks;
  {
    std::lock_guard lock(app.mu);
    if (!app.driver) return;
    socks = app.socks;
  }
  auto verdict = tunnelcheck::Check(socks, tunnelcheck::CheckURL(), tunnelcheck::kDefaultTimeout);
  bool recover;
  int failures;
  std::string current, sni;
  {
    std::lock_guard lock(app.mu);
    if (app.driver) app.tunnelCheck = verdict.OK() ? "ok" : "recovering";
    recover = app.recovery.Observed(verdict.OK(), app.clock.now());
    current = app.currentID;
    failures = app.recovery.failures;
    sni = sniOf(app.nodes, current);
  }
  base::logf("tavik: recovery probe via %s (sni=%s): %s (fallback=%v)", current, sni, verdict.String(), recover);

  if (verdict.OK()) {
    std::lock_guard lock(app.mu);
    if (app.driver && app.problem)
      std::tie(app.detail, app.problem) = connectedDetail(app.tunMode, app.sysProxy, "", app.nodes.size());
    return;
  }
  // The status texts describe a running connection; a disconnect meanwhile keeps its own.
  auto statusWhileConnected = [&app](std::string text) {
    std::lock_guard lock(app.mu);
    if (!app.driver) return;
    app.detail = std::move(text);
    app.problem = false;
  };
  if (recover) {
    base::logf("tavik: the tunnel carried nothing %d times — recovering", Recovery::kFailuresToRecover);
    statusWhileConnected("this node stopped answering — trying another");
    if (!recoverViaPool(app)) recoverAroundTunnel(app);
    return;
  }
  if (failures > 0) statusWhileConnected("this node stopped answering — checking");
}

Verdict probeUntilOK(App& app, const std::string& localProxy, int tries, std::chrono::milliseconds pause,
                     std::chrono::milliseconds timeout) {
  Verdict last;
  for (int i = 0; i < std::max(tries, 1); ++i) {
    if (i > 0) app.clock.sleep_for(pause, {});
    last = tunnelcheck::Check(localProxy, tunnelcheck::CheckURL(), timeout);
    if (last.OK()) break;
  }
  return last;
}

bool recoverViaPool(App& app) {
  std::optional<Running> run;
  {
    std::lock_guard lock(app.mu);
    run = runningOf(app);
  }
  if (!run) return false;
  const auto& nodes = run->nodes;
  const auto& pinned = run->pinned;
  const auto& socks = run->socks;
  const bool split = run->split;
  const auto candidates = dialorder::CandidateOrderSeeded(nodes, run->current, dialSeed(run->cfg, app.random));
  for (const auto& candidate : candidates) {
    base::logf("tavik: trying %s (sni=%s)", candidate.ID, candidate.SNI);
    if (!moveTo(app, *run, nodes, candidate.ID, split)) continue;
    auto verdict = tunnelcheck::Check(socks, tunnelcheck::CheckURL(), kCandidateCheckTimeout);
    base::logf("tavik: %s: %s", candidate.ID, verdict.Kind);
    if (!verdict.OK()) continue;

    auto loaded = clientflow::LoadVerifiedThroughTunnel(socks, run->cfg, flowOf(app));
    app.noteLoad(loaded ? nullptr : &loaded.error());
    if (!loaded) {
      base::logf("tavik: on %s, but the control plane is unreachable (%v) — staying here", candidate.ID,
                 loaded.error().Err);
      settle(app, candidate.ID, nodes);
      return true;
    }
    const bundle::Bundle& b = *loaded;
    const auto ent = b.EffectiveEntitlements();
    {
      std::lock_guard lock(app.mu);
      app.nodes = b.Nodes;
      app.splitAllowed = ent.SplitEnabled;
      app.tier = ent.Tier;
      app.paidUntil = ent.PaidUntil;
      app.nodeTiers = b.NodeTiers;
      app.zoneListVer = b.ZoneListVersion;
    }
    if (!pinned.empty() && contains(b.Nodes, pinned)) {
      const auto before = sniOf(nodes, pinned), after = sniOf(b.Nodes, pinned);
      base::logf("tavik: returning to %s (sni %s -> %s)", pinned, before, after);
      if (before == after) base::logf("tavik: note: the control plane still reports the same settings for %s", pinned);
      if (moveTo(app, *run, b.Nodes, pinned, ent.SplitEnabled)) {
        auto back = probeUntilOK(app, socks, kReturnTries, kReturnPause, tunnelcheck::kDefaultTimeout);
        base::logf("tavik: %s: %s", pinned, back.Kind);
        if (back.OK()) {
          settle(app, pinned, b.Nodes);
          return true;
        }
        base::logf("tavik: %s still carries nothing — staying on %s", pinned, candidate.ID);
        if (!moveTo(app, *run, b.Nodes, candidate.ID, ent.SplitEnabled)) return false;
      } else {
        // The candidate's engine still runs when only the build failed; a
        // failed start took the connection down.
        std::lock_guard lock(app.mu);
        if (!app.driver) return false;
      }
    }
    settle(app, candidate.ID, b.Nodes);
    return true;
  }
  return false;
}

bool moveTo(App& app, const Running& run, const std::vector<bundle::NodeEntry>& nodes, const std::string& id,
            bool splitAllowed) {
  auto next = app.newDriver(run.request(nodes, id, splitAllowed));
  if (!next) {
    // Build errors already name their step ("config: ...").
    const auto& text = next.error().message();
    if (text.starts_with("config: "))
      base::logf("tavik: %s: %s", id, text);
    else
      base::logf("tavik: %s: config: %s", id, text);
    return false;
  }
  std::lock_guard lock(app.mu);
  if (!app.driver) return false;  // disconnected meanwhile: start nothing
  if (auto started = replaceEngine(app, std::move(*next)); !started) {
    base::logf("tavik: %s: start: %v", id, started.error());
    app.detail = startErr(started.error(), run.tun);
    app.problem = true;
    return false;
  }
  return true;
}

void settle(App& app, const std::string& id, const std::vector<bundle::NodeEntry>& nodes) {
  std::lock_guard lock(app.mu);
  if (!app.driver) return;  // disconnected meanwhile: nothing is connected to report
  app.pinnedID = id;
  app.currentID = id;
  if (!app.selectedID.empty() && app.selectedID != id) {
    base::logf("tavik: %s did not come back — the node choice goes to automatic", app.selectedID);
    app.selectedID.clear();
  }
  app.currentAt = app.clock.now();
  app.recovery.Succeeded();
  std::tie(app.detail, app.problem) = connectedDetail(app.tunMode, app.sysProxy, "", nodes.size());
  base::logf("tavik: recovered on %s", id);
}

void recoverAroundTunnel(App& app) {
  std::optional<Running> run;
  std::optional<std::stop_token> conn;
  const auto now = app.clock.now();
  {
    std::lock_guard lock(app.mu);
    run = runningOf(app);
    if (!run) return;
    conn = connectionOf(app);
    if (!app.recovery.MayLeaveTunnel(now)) {
      base::logf("tavik: the pool is deaf, but the last direct fetch was too recent — waiting");
      app.detail = "no node is answering — retrying shortly";
      app.problem = true;
      return;
    }
    app.recovery.NoteLeftTunnel(now);
    if (run->tun) {
      // The full tunnel would swallow the direct fetch.
      base::logf("tavik: the whole pool is deaf — dropping the tunnel to reach the control plane");
      (void)app.driver->Stop();
      app.driver.reset();
      app.ksRecovering = true;
    }
    app.detail = "no node is answering — reconnecting";
    app.problem = false;
  }
  struct KillSwitchRecovered {
    App& app;
    bool armed;
    ~KillSwitchRecovered() {
      if (!armed) return;
      std::lock_guard lock(app.mu);
      app.ksRecovering = false;
    }
  } ksDone{app, run->tun};

  const bool tun = run->tun;
  config::Client fetchCfg = run->cfg;
  fetchCfg.Timeout = std::min(fetchCfg.Timeout, kAroundTunnelTimeout);
  auto loaded = clientflow::LoadVerifiedFresh(firstcontact::RealityFrontFetch, fetchCfg, flowOf(app));
  if (!loaded) {
    base::logf("tavik: recovery fetch failed: %v", loaded.error().Err);
    // A stopped driver is not started twice: the old engine comes back as a
    // new driver on the same nodes and pin, built before the mutex is taken.
    base::Result<std::shared_ptr<embed::Driver>> again = base::fail("no engine to restore");
    if (tun) again = app.newDriver(run->request(run->nodes, run->pinned, run->split));
    std::lock_guard lock(app.mu);
    const bool connected = stillConnected(app, conn);
    if (connected || app.driver) {
      app.detail = "no node is answering, and the control plane cannot be reached either";
      app.problem = true;
    }
    if (tun && !app.driver && connected && again && (*again)->Start()) app.driver = std::move(*again);
    return;
  }
  const bundle::Bundle& b = *loaded;
  auto next = app.newDriver(run->request(b.Nodes, "", run->split));
  if (!next) {
    std::lock_guard lock(app.mu);
    if (stillConnected(app, conn)) {
      app.detail = "reconnect: " + next.error().message();
      app.problem = true;
    }
    return;
  }
  std::lock_guard lock(app.mu);
  if (!stillConnected(app, conn)) return;  // the person disconnected during the fetch: start nothing
  if (auto started = replaceEngine(app, std::move(*next)); !started) {
    app.detail = "reconnect: " + startErr(started.error(), tun);
    app.problem = true;
    return;
  }
  app.nodes = b.Nodes;
  app.selectedID.clear();
  app.pinnedID.clear();
  app.currentID.clear();
  app.recovery.Succeeded();
  app.currentAt = app.clock.now();
  std::tie(app.detail, app.problem) = connectedDetail(tun, app.sysProxy, "", b.Nodes.size());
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
