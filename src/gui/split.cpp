// Split tunnelling: the stored choice, applying a new one to a running
// connection by restarting its engine, and the running programs the apps list
// is chosen from.
//
// The choice takes effect in the running engine only when its new engine
// started; until then the running configuration keeps the choice the engine
// was built from, so the status record can tell that the saved choice is not
// yet in force ("split_pending"). When the restart fails the connection is
// over and the system proxy is taken back with it: left pointing at a port
// where nothing listens, it would cut every program off the network with no
// tunnel to show for it.

#include "base/strfmt.h"
#include "config/settings.h"
#include "gui/app.h"
#include "gui/connect.h"
#include "gui/node_tags.h"
#include "gui/running_apps.h"

namespace tavik::gui {

config::Split App::GetSplit() const {
  auto settings = config::LoadSettings(env);
  return settings ? settings->Split : config::Split{};
}

State App::SetSplit(const config::Split& split) {
  std::optional<BusyGuard> busy;
  bool whileBusy = false;
  if (auto restart = takeSplit(split, busy, whileBusy)) restartForSplit(*restart);
  busy.reset();
  State s = snapshot();
  // Another engine change was running: it goes on with the choice it read,
  // so the saved one is not in force, connected yet or not.
  if (whileBusy) s.SplitPending = true;
  return s;
}

// Saves the choice and, when a connection runs and nothing else changes the
// engine, marks the App busy (in `busy`) and returns what the new engine is
// built from; otherwise it records the outcome in the fields. `whileBusy`:
// another engine change was running and the choice was only saved.
std::optional<SplitRestart> App::takeSplit(const config::Split& split, std::optional<BusyGuard>& busy,
                                           bool& whileBusy) {
  auto settings = config::LoadSettings(env);
  base::Status saved = settings ? base::ok() : base::Status(std::unexpected(settings.error()));
  if (settings) {
    settings->Split = split;
    saved = config::SaveSettings(*settings, env);
  }
  if (!saved) {
    // An unsaved choice is not applied either: the settings are what the next
    // connect and the status record read.
    setStatus("split: " + saved.error().message(), true);
    return std::nullopt;
  }

  SplitRestart restart;
  {
    auto f = lock();
    if (f->busy) {
      whileBusy = true;
      return std::nullopt;
    }
    if (!f->driver || f->ending) {
      f->cfg.Split = split;
      f->detail = split.Enabled ? "split tunneling will apply on connect" : "split tunneling off";
      f->problem = false;
      return std::nullopt;
    }
    busy = BusyGuard::take(*this, *f);
    config::Client cfg = f->cfg;
    cfg.Split = split;
    const auto& nodes = f->engineNodes.empty() ? f->nodes : f->engineNodes;
    restart.request = DriverRequest{.nodes = nodes,
                                    .selectedTag = tagFor(nodes, f->pinnedID),
                                    .tun = f->tunMode,
                                    .splitAllowed = f->splitAllowed,
                                    .cfg = std::move(cfg),
                                    .alt = f->altOpts};
    restart.connection = f->connection;
  }
  return restart;
}

void App::restartForSplit(const SplitRestart& restart) {
  const config::Split& split = restart.request.cfg.Split;
  auto next = newDriver(restart.request);
  if (!next) return setStatus("split: " + next.error().message(), true);
  auto f = lock();
  // The connection this change was for may have gone meanwhile; the next
  // connect reads the saved choice.
  if (!f->driver || f->ending || f->connection != restart.connection) return;
  const bool tun = f->tunMode;
  if (auto started = replaceEngine(*this, *f, std::move(*next), restart.request.nodes); !started) {
    f->detail = "split: " + startErr(started.error(), tun);
    f->problem = true;
    return;
  }
  f->cfg.Split = split;
  f->currentAt = clock.now();
  std::tie(f->detail, f->problem) = connectedDetail(tun, f->sysProxy, "", restart.request.nodes.size());
}

std::optional<std::vector<std::string>> App::RunningApps() const {
  auto names = processNames(procRoot_);
  if (!names) return std::nullopt;
  return distinctAppNames(*names);
}

}  // namespace tavik::gui
