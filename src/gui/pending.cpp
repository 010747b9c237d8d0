#include "gui/pending.h"

namespace tavik::gui {

void setClientVersion(std::string_view) {}  // arrives with the control plane client
std::optional<std::string> getSystemProxy(App&) { return std::nullopt; }  // arrives with sysproxy
base::Status clearSystemProxyScript(App&) { return base::ok(); }  // arrives with sysproxy
void refreshList(App&) {}  // arrives with the node list
void startDiagnostics(App&, const std::string&) {}  // arrives with diagnostics
void stopDriver(App&) {}  // arrives with the engine drivers
void stopAlt(App&) {}  // arrives with the Zarn Internet service
void startDirect(App&) {}  // arrives with the Zarn Internet direct mode
void stopDirect(App&, bool) {}  // arrives with the Zarn Internet direct mode

}  // namespace tavik::gui
