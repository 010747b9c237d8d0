// Nodes: the list the main screen shows, the person's choice, and switching
// the running engine to another node.

#include "gui/nodes.h"

#include <condition_variable>
#include <mutex>
#include <tuple>

#include "clientflow/clientflow.h"
#include "firstcontact/front/front.h"
#include "gui/app.h"
#include "gui/connect.h"
#include "gui/node_tags.h"
#include "gui/pending.h"
#include "gui/watcher.h"

namespace tavik::gui {
namespace {

void waitUntilStopped(std::stop_token token) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, token, [] { return false; });
}

bool driverRunning(App& app) {
  std::lock_guard lock(app.mu);
  return app.driver != nullptr;
}

}  // namespace

void listLoop(App& app, std::stop_token stop) {
  refreshList(app);
  waitUntilStopped(stop);
}

void refreshList(App& app) { refreshList(app, firstcontact::RealityFrontFetch); }

void refreshList(App& app, const firstcontact::FrontFetcher& front) {
  if (driverRunning(app)) return;
  auto settings = config::LoadSettings(app.env);
  if (!settings) return;
  auto client = config::Build(*settings, app.env);
  if (!client) return;

  auto loaded = clientflow::LoadVerifiedFront(front, *client, clientflow::Flow{.Env = &app.env, .Clock = &app.clock});
  if (!loaded) {
    app.noteLoad(&loaded.error());
    return;
  }
  app.noteLoad(nullptr);

  const bundle::Bundle& b = *loaded;
  std::lock_guard lock(app.mu);
  app.zoneListVer = b.ZoneListVersion;
  // A connect that finished during the fetch keeps the list it was built from;
  // an unchanged list keeps the entitlements published with it.
  if (app.driver || clientflow::NodesEqual(b.Nodes, app.nodes)) return;
  app.nodes = b.Nodes;
  app.splitAllowed = !b.Entitlements_ || b.Entitlements_->SplitEnabled;
  app.tier = b.Entitlements_ ? b.Entitlements_->Tier : "";
  app.paidUntil = b.Entitlements_ ? b.Entitlements_->PaidUntil : 0;
  app.nodeTiers = b.NodeTiers;
}

void chooseNode(App& app, int index) {
  if (index < 0) {
    app.selectedID.clear();
  } else if (static_cast<std::size_t>(index) < app.nodes.size()) {
    app.selectedID = app.nodes[static_cast<std::size_t>(index)].ID;
  }
}

State App::Select(int index) {
  std::lock_guard lock(mu);
  chooseNode(*this, index);
  return state();
}

State App::SwitchNode(int index) {
  {
    std::lock_guard lock(mu);
    chooseNode(*this, index);
  }
  return apply();
}

void switchTo(App& app, const std::string& selected, const std::vector<bundle::NodeEntry>& nodes, bool tun,
              bool splitAllowed, const config::Client& cfg, const engineconfig::AltTLSBridge& alt) {
  const auto tag = tagFor(nodes, selected);
  auto next = app.newDriver(
      DriverRequest{.nodes = nodes, .selectedTag = tag, .tun = tun, .splitAllowed = splitAllowed, .cfg = cfg, .alt = alt});
  if (!next) return app.setStatus("switch: " + next.error().message(), true);

  std::string localProxy;
  {
    // Held across the swap, so a Status call waits for the new engine.
    std::lock_guard lock(app.mu);
    if (!app.driver || selected == app.pinnedID) return;
    if (auto started = replaceEngine(app, std::move(*next)); !started) {
      app.detail = "switch: " + startErr(started.error(), tun);
      app.problem = true;
      return;
    }
    app.pinnedID = tag.empty() ? "" : selected;
    app.currentID = app.pinnedID;
    app.currentAt = app.clock.now();
    std::tie(app.detail, app.problem) = connectedDetail(tun, app.sysProxy, "", nodes.size());
    app.tunnelCheck.clear();
    localProxy = app.socks;
  }
  (void)checkTunnel(app, localProxy);
}

}  // namespace tavik::gui
