#pragma once
// Lifecycle steps whose work belongs to modules that are not in the tree yet.
// The lifecycle already calls them at their final place; each does nothing
// until its module lands and fills it in (or replaces it).

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shell/bindings.h"

namespace tavik::gui {

class App;

// Control plane: the client version every request carries.
void setClientVersion(std::string_view version);
// Node list: one refresh of the node list for the pages.
void refreshList(App& app);
// Diagnostics: create the controller for the state directory, keep it in the App and start it.
void startDiagnostics(App& app, const std::string& stateDir);
// Status snapshot: the State record; the caller holds the App mutex. Until
// the full record lands it carries the status line and the connection flags.
shell::Json state(App& app);
// Zarn Internet: stop the tunnel-mode service, if any, and forget its options.
void stopAlt(App& app);
// Zarn Internet direct mode.
void startDirect(App& app);
void stopDirect(App& app, bool clearAutoProxy);

}  // namespace tavik::gui
