#include "gui/pending.h"

#include "gui/app.h"

namespace tavik::gui {

void setClientVersion(std::string_view) {}  // arrives with the control plane client
void refreshList(App&) {}  // arrives with the node list
void startDiagnostics(App&, const std::string&) {}  // arrives with diagnostics
shell::Json state(App& app) {  // arrives with the status snapshot
  return {{"connected", app.driver != nullptr}, {"socks", app.socks},           {"detail", app.detail},
          {"problem", app.problem},             {"system_proxy", app.sysProxy}, {"tun_mode", app.tunMode}};
}
void stopAlt(App&) {}  // arrives with the Zarn Internet service
void startDirect(App&) {}  // arrives with the Zarn Internet direct mode
void stopDirect(App&, bool) {}  // arrives with the Zarn Internet direct mode

}  // namespace tavik::gui
