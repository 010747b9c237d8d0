#pragma once

#include <string_view>

#include "base/version.h"

namespace tavik::gui {

// The one application version: AppVersion, the start log line, the version
// carried by control-plane requests and the update advice.
inline constexpr std::string_view kAppVersion = base::kAppVersion;
// The proxy engine built into tavik and its version.
inline constexpr std::string_view kCoreVersion = "tavik-engine 0.1.0";

}  // namespace tavik::gui
