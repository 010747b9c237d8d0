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
// pin stays only while its node is still listed.
void adoptBundle(Fields& f, const bundle::Bundle& b) {
  adopt(f, b);
  if (tagFor(f.nodes, f.pinnedID).empty()) f.pinnedID.clear();
}

}  // namespace

void refreshBundle(App& app) {
  std::optional<Running> run = runningOf(*app.lock());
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
    auto f = app.lock();
    if (!still_running(*f, *run)) return;  // another connection or none: its own bundle stands
    f->recovery.Succeeded();
    f->zoneListVer = b.ZoneListVersion;
    current = f->currentID;
  }
  if (clientflow::ActiveNodeChanged(current, run->nodes, b.Nodes)) {
    base::logf("tavik: the node in use (%s) changed its settings — rebuilding the tunnel", current);
    auto next = app.newDriver(run->request(b.Nodes, run->pinned, b.EffectiveEntitlements().SplitEnabled));
    // The bundle is accepted and cached either way; the next refresh needs a newer one.
    if (!next) return;
    swapDriver(app, *run, std::move(*next), b);
    return;
  }
  base::logf("tavik: bundle refreshed (%d nodes); the node in use is unchanged — tunnel kept", b.Nodes.size());
  adoptPool(app, *run, b);
}

void swapDriver(App& app, const Running& run, std::shared_ptr<embed::Driver> next, const bundle::Bundle& b) {
  auto f = app.lock();
  if (!still_running(*f, run)) return;  // disconnected or connected anew meanwhile: start nothing
  if (auto started = replaceEngine(app, *f, std::move(next), b.Nodes); !started) {
    f->detail = "refresh: " + started.error().message();
    f->problem = true;
    return;
  }
  std::string list;
  for (const auto& n : b.Nodes) {
    if (!list.empty()) list += ' ';
    list += n.ID + "/" + n.SNI;
  }
  base::logf("tavik: tunnel rebuilt on %d node(s): %s", b.Nodes.size(), list);
  adoptBundle(*f, b);
  f->currentAt = app.clock.now();
  f->recovery.Succeeded();
  std::tie(f->detail, f->problem) = connectedDetail(f->tunMode, f->sysProxy, "", b.Nodes.size());
}

void adoptPool(App& app, const Running& run, const bundle::Bundle& b) {
  auto f = app.lock();
  if (!still_running(*f, run)) return;
  adoptBundle(*f, b);
}

}  // namespace tavik::gui
