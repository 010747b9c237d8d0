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
namespace {

// The new engine of a split change, built outside the App mutex.
struct SplitRestart {
  DriverRequest request;
  std::uint64_t connection = 0;
};

}  // namespace

config::Split App::GetSplit() const {
  auto settings = config::LoadSettings(env);
  return settings ? settings->Split : config::Split{};
}

State App::SetSplit(const config::Split& split) {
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
    return snapshot();
  }

  std::optional<BusyGuard> busy;
  SplitRestart restart;
  {
    auto f = lock();
    if (f->busy) return snapshot();
    if (!f->driver || f->ending) {
      f->cfg.Split = split;
      f->detail = split.Enabled ? "split tunneling will apply on connect" : "split tunneling off";
      f->problem = false;
      return snapshot();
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

  auto next = newDriver(restart.request);
  if (!next) {
    setStatus("split: " + next.error().message(), true);
    return snapshot();
  }
  {
    auto f = lock();
    if (!f->driver || f->ending || f->connection != restart.connection) {
      // The connection this change was for has gone meanwhile; the next
      // connect reads the saved choice.
      return snapshot();
    }
    const bool tun = f->tunMode;
    if (auto started = replaceEngine(*this, *f, std::move(*next), restart.request.nodes); !started) {
      f->detail = "split: " + startErr(started.error(), tun);
      f->problem = true;
      return snapshot();
    }
    f->cfg.Split = split;
    f->currentAt = clock.now();
    std::tie(f->detail, f->problem) = connectedDetail(tun, f->sysProxy, "", restart.request.nodes.size());
  }
  return snapshot();
}

std::optional<std::vector<std::string>> App::RunningApps() const {
  auto names = processNames(procRoot_);
  if (!names) return std::nullopt;
  return distinctAppNames(*names);
}

}  // namespace tavik::gui
