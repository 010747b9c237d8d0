#pragma once
// Restoring the system's DNS after a tunnel.

#include <string>

#include "base/error.h"
#include "platform/command.h"

namespace tavik::helper {

enum class DnsFlavor { macos, linux };
#ifdef __APPLE__
inline constexpr DnsFlavor kNativeDnsFlavor = DnsFlavor::macos;
#else
inline constexpr DnsFlavor kNativeDnsFlavor = DnsFlavor::linux;
#endif

// macOS: flushes the resolver caches (dscacheutil -flushcache, then a HUP to
// mDNSResponder) so no answer from the tunnel's fake-address DNS survives it.
// Linux: the tunnel's resolver settings belong to its device and end with it,
// so there is nothing to restore; the result says so.
// Returns a line for the person.
base::Result<std::string> resetSystemDNS(platform::CommandRunner& runner, DnsFlavor flavor = kNativeDnsFlavor);

}  // namespace tavik::helper
