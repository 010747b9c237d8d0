#pragma once
// The programs running on this machine, as candidates for the split apps list.
//
// On Linux the list comes from /proc. A process is named by the base name of
// its executable (/proc/<pid>/exe), which is the name a process rule of the
// engine matches; where that link cannot be read (another person's process)
// the base name of its first argument stands in. Kernel threads have neither
// an executable nor arguments and are left out.

#include <optional>
#include <string>
#include <vector>

namespace tavik::gui {

// The names of the processes under `procRoot` ("/proc"); none when the folder
// cannot be read.
std::optional<std::vector<std::string>> processNames(const std::string& procRoot);

// Raw process names or paths as the list of RunningApps: each trimmed and cut
// to its last path element; empty ones, "." and those beginning with "(" left
// out; one entry per name ignoring case (the first met, as it was written),
// sorted by the lower-cased names. None when no name remains.
std::optional<std::vector<std::string>> distinctAppNames(const std::vector<std::string>& raw);

}  // namespace tavik::gui
