#pragma once
// Steps whose work belongs to modules that are not in the tree yet. The App
// already calls them at their final place; each does the least it safely can
// (usually nothing) until its module lands and fills it in (or replaces it).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bundle/records.h"
#include "config/settings.h"
#include "engineconfig/engineconfig.h"
#include "firstcontact/firstcontact.h"

namespace tavik::gui {

class App;
struct Fields;

// Control plane: the client version every request carries.
void setClientVersion(std::string_view version);
// Diagnostics: create the controller for the state directory, keep it in the App and start it.
void startDiagnostics(App& app, const std::string& stateDir);
// Zarn Internet: start the tunnel-mode service when the configuration has it
// on and hand back the bridge's routing options (all empty when off).
base::Result<engineconfig::AltTLSBridge> startZarn(App& app, std::int64_t zoneListVersion, const config::Client& cfg);
// Zarn Internet: stop the tunnel-mode service, if any, and forget its options
// and warnings.
void stopAlt(Fields& f);
// Zarn Internet: stopAlt for callers without the App mutex.
void stopZarn(App& app);
// Zarn Internet direct mode.
void startDirect(App& app);
void stopDirect(App& app, bool clearAutoProxy);
// Bundle loading: the verified bundle for a connect, with retries.
firstcontact::LoadResult loadVerifiedRetry(App& app, int attempts, const config::Client& cfg);
}  // namespace tavik::gui
