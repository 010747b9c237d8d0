// The App's system glue: the system proxy, the system DNS and the running driver.

#include "base/log.h"
#include "gui/app.h"
#include "gui/driver.h"
#include "gui/pending.h"

namespace tavik::gui {

std::optional<std::string> getSystemProxy(App& app) { return sysproxy::getSystemProxy(app.systemProxy); }

base::Status clearSystemProxyScript(App& app) { return sysproxy::clearProxy(app.systemProxy); }

void stopDriver(App& app) {
  if (!app.driver) return;
  (void)app.driver->Stop();
  app.driver.reset();
}

shell::Json App::ClearSystemProxy() {
  std::lock_guard lock(mu);
  (void)sysproxy::clearEverythingWeSet(systemProxy);
  sysProxy = false;
  detail = "system proxy cleared";
  problem = false;
  return state(*this);
}

shell::Json App::ResetSystemDNS() {
  // The helper call may take its time-out; the App mutex is not held across it.
  auto result = resetSystemDNS(helperSocket);
  std::lock_guard lock(mu);
  if (!result) {
    detail = "reset DNS: " + result.error().message();
    problem = true;
  } else {
    detail = result->empty() ? "system DNS reset" : *result;
    problem = false;
  }
  return state(*this);
}

}  // namespace tavik::gui
