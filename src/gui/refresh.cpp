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
  std::optional<Running> run;
  {
    std::lock_guard lock(app.mu);
    run = runningOf(app);
  }
  if (!run) return;
  auto loaded = clientflow::LoadVerifiedThroughTunnel(run->socks, run->cfg,
                                                      clientflow::Flow{.Env = &app.env, .Clock = &app.clock});
  app.noteLoad(loaded ? nullptr : &loaded.error());
  if (!loaded) {
    base::logf("tavik: bundle refresh through the tunnel failed: %v", loaded.error().Err);
    probeRecovery(app);
    return;
  }
  const bundle::Bundle& b = *loaded;
  std::string current;
  {
    std::lock_guard lock(app.mu);
    app.recovery.Succeeded();
    app.zoneListVer = b.ZoneListVersion;
    current = app.currentID;
  }
  if (clientflow::ActiveNodeChanged(current, run->nodes, b.Nodes)) {
    base::logf("tavik: the node in use (%s) changed its settings — rebuilding the tunnel", current);
    auto next = app.newDriver(run->request(b.Nodes, run->pinned, b.EffectiveEntitlements().SplitEnabled));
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
  if (auto started = replaceEngine(app, std::move(next)); !started) {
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
