// The bundle refresh while connected: a fresh bundle through the tunnel,
// adopted as it is or, when the node in use changed, with a rebuilt engine.

#include "base/log.h"
#include "base/strfmt.h"
#include "clientflow/clientflow.h"
#include "gui/app.h"
#include "gui/connect.h"
#include "gui/node_tags.h"
#include "gui/watcher.h"

namespace tavik::gui {
namespace {

// The bundle's nodes, entitlements and tiers become the ones in force; the
// pin stays only while its node is still listed. Caller holds the App mutex.
void adoptBundle(App& app, const bundle::Bundle& b) {
  const auto ent = b.EffectiveEntitlements();
  app.nodes = b.Nodes;
  app.splitAllowed = ent.SplitEnabled;
  app.tier = ent.Tier;
  app.paidUntil = ent.PaidUntil;
  app.nodeTiers = b.NodeTiers;
  if (tagFor(app.nodes, app.pinnedID).empty()) app.pinnedID.clear();
}

}  // namespace

void refreshBundle(App& app) {
  config::Client cfg;
  std::vector<bundle::NodeEntry> nodes;
  std::string pinned, socks;
  bool tun;
  engineconfig::AltTLSBridge alt;
  {
    std::lock_guard lock(app.mu);
    if (!app.driver) return;
    cfg = app.cfg;
    nodes = app.nodes;
    pinned = app.pinnedID;
    tun = app.tunMode;
    alt = app.altOpts;
    socks = app.socks;
  }
  auto loaded = clientflow::LoadVerifiedThroughTunnel(socks, cfg, clientflow::Flow{.Env = &app.env, .Clock = &app.clock});
  app.noteLoad(loaded ? nullptr : &loaded.error());
  if (!loaded) {
    base::logf("tavik: bundle refresh through the tunnel failed: %v", loaded.error().Err);
    probeRecovery(app);
    return;
  }
  const bundle::Bundle& b = *loaded;
  {
    std::lock_guard lock(app.mu);
    app.recovery.Succeeded();
  }
  std::string current;
  {
    std::lock_guard lock(app.mu);
    app.zoneListVer = b.ZoneListVersion;
    current = app.currentID;
  }
  if (clientflow::ActiveNodeChanged(current, nodes, b.Nodes)) {
    base::logf("tavik: the node in use (%s) changed its settings — rebuilding the tunnel", current);
    auto next = app.newDriver(DriverRequest{.nodes = b.Nodes,
                                            .selectedTag = tagFor(b.Nodes, pinned),
                                            .tun = tun,
                                            .splitAllowed = b.EffectiveEntitlements().SplitEnabled,
                                            .cfg = cfg,
                                            .alt = alt});
    // The bundle is accepted and cached either way; the next refresh needs a newer one.
    if (!next) return;
    swapDriver(app, std::move(*next), b);
    return;
  }
  base::logf("tavik: bundle refreshed (%d nodes); the node in use is unchanged — tunnel kept", b.Nodes.size());
  adoptPool(app, b);
}

void swapDriver(App& app, std::shared_ptr<embed::Driver> next, const bundle::Bundle& b) {
  std::lock_guard lock(app.mu);
  if (!app.driver) return;  // disconnected meanwhile: start nothing
  (void)app.driver->Stop();
  if (auto started = next->Start(); !started) {
    app.driver.reset();
    (void)sysproxy::disableSysProxy(app.systemProxy, app.sysProxy);
    app.detail = "refresh: " + started.error().message();
    app.problem = true;
    return;
  }
  std::string list;
  for (const auto& n : b.Nodes) {
    if (!list.empty()) list += ' ';
    list += n.ID + "/" + n.SNI;
  }
  base::logf("tavik: tunnel rebuilt on %d node(s): %s", b.Nodes.size(), list);
  app.driver = std::move(next);
  adoptBundle(app, b);
  app.currentAt = app.clock.now();
  app.recovery.Succeeded();
  std::tie(app.detail, app.problem) = connectedDetail(app.tunMode, app.sysProxy, "", b.Nodes.size());
}

void adoptPool(App& app, const bundle::Bundle& b) {
  std::lock_guard lock(app.mu);
  if (!app.driver) return;
  adoptBundle(app, b);
}

}  // namespace tavik::gui
