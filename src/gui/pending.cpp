#include "gui/pending.h"

#include "base/strfmt.h"
#include "gui/app.h"

namespace tavik::gui {

void setClientVersion(std::string_view version) {
  firstcontact::processRequestValues().SetClientVersion(std::string(version));
}
void refreshList(App&) {}  // arrives with the node list
void switchTo(App&, const std::string&, const std::vector<bundle::NodeEntry>&, bool, bool, const config::Client&,
              const engineconfig::AltTLSBridge&) {}  // arrives with node switching
void startDiagnostics(App&, const std::string&) {}  // arrives with diagnostics
base::Result<engineconfig::AltTLSBridge> startZarn(App&, std::int64_t, const config::Client&) {
  return engineconfig::AltTLSBridge{};  // arrives with the Zarn Internet service: nothing runs yet
}
void stopAlt(App& app) {  // the service itself arrives with the Zarn Internet
  app.altOpts = {};
  app.altWarnings.clear();
}
void stopZarn(App& app) {
  std::lock_guard lock(app.mu);
  stopAlt(app);
}
void startDirect(App&) {}  // arrives with the Zarn Internet direct mode
void stopDirect(App&, bool) {}  // arrives with the Zarn Internet direct mode
void deleteConfig(App&) {}  // arrives with settings import and deletion
std::optional<std::string> checkTunnel(App&, const std::string&) { return std::nullopt; }  // arrives with the watcher
void recoveryObserved(App&, bool, std::chrono::system_clock::time_point) {}  // arrives with the watcher
void monitor(App&, std::stop_token) {}  // arrives with the connection watcher
void refreshBundle(App&) {}  // arrives with the bundle refresh

firstcontact::LoadResult loadVerifiedRetry(App& app, int attempts, const config::Client& cfg) {
  // Until the bundle-loading module lands: the tiered first contact without a
  // reality front, the cache allowed, two seconds between attempts.
  if (attempts < 1) attempts = 1;
  firstcontact::LoadResult result;
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) app.clock.sleep_for(std::chrono::seconds(2), {});
    auto now = std::chrono::duration_cast<std::chrono::seconds>(app.clock.now().time_since_epoch()).count();
    firstcontact::Deps deps{.Env = &app.env};
    result = firstcontact::firstContact(firstcontact::BuildChannels({}, cfg, deps), now, true, cfg, deps);
    if (result) break;
  }
  return result;
}

bool helperInstalled(App&) { return false; }  // arrives with the engine drivers
base::Result<std::string> helperResetDNS(App&) {  // arrives with the engine drivers
  return base::fail("helper not reachable: the privileged helper is not part of this build");
}
base::Result<std::shared_ptr<Driver>> buildDriver(App&, const DriverRequest&) {
  return base::fail("config: the engine drivers are not part of this build");
}

}  // namespace tavik::gui
