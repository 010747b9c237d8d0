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

bool driverRunning(App& app) { return app.lock()->driver != nullptr; }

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
  auto f = app.lock();
  f->zoneListVer = b.ZoneListVersion;
  // A connect that finished during the fetch keeps the list it was built from;
  // an unchanged list keeps the entitlements published with it.
  if (f->driver || clientflow::NodesEqual(b.Nodes, f->nodes)) return;
  adopt(*f, b);
}

void chooseNode(Fields& f, int index) {
  if (index < 0) {
    f.selectedID.clear();
  } else if (static_cast<std::size_t>(index) < f.nodes.size()) {
    f.selectedID = f.nodes[static_cast<std::size_t>(index)].ID;
  }
}

State App::Select(int index) {
  chooseNode(*lock(), index);
  return snapshot();
}

State App::SwitchNode(int index) {
  chooseNode(*lock(), index);
  return apply();
}

void switchTo(App& app, const std::string& selected, const Running& run) {
  const auto& nodes = run.nodes;
  const auto tag = tagFor(nodes, selected);
  auto next = app.newDriver(run.request(nodes, selected, run.split));
  if (!next) return app.setStatus("switch: " + next.error().message(), true);

  std::string localProxy;
  {
    auto f = app.lock();
    if (!still_running(*f, run) || selected == f->pinnedID) return;
    if (auto started = replaceEngine(app, *f, std::move(*next), nodes); !started) {
      f->detail = "switch: " + startErr(started.error(), run.tun);
      f->problem = true;
      return;
    }
    f->pinnedID = tag.empty() ? "" : selected;
    f->currentID = f->pinnedID;
    f->currentAt = app.clock.now();
    std::tie(f->detail, f->problem) = connectedDetail(run.tun, f->sysProxy, "", nodes.size());
    f->tunnelCheck.clear();
    localProxy = f->socks;
  }
  (void)checkTunnel(app, localProxy);
}

}  // namespace tavik::gui
