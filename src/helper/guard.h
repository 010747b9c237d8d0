#pragma once
// What a root process may take from an engine document sent by a local user.
// The document names files the engine opens as root; only the application's
// own two are accepted: the engine log ("zarn-engine.log" in a temporary
// folder) and the fixed cache file of the TUN mode.

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tavik::helper {

struct DocumentRules {
  std::string cachePath;               // the one cache file accepted
  std::vector<std::string> tempRoots;  // folders (and their subfolders) a log may sit in
};

// The usual temporary folders of Linux and macOS, including macOS's per-user
// folders under /var/folders.
std::vector<std::string> defaultTempRoots();

// Checks the file paths of the document: "log"."output" and
// "experimental"."cache_file"."path". Errors name the member and the path.
base::Status checkDocumentPaths(const nlohmann::json& document, const DocumentRules& rules);

// Opens the engine log the document names for appending, without following a
// symbolic link, refusing anything but a regular file with one link that
// belongs to root or to `peer`; a new log is given to `peer` so the person can
// read and clear it. Returns the open descriptor.
base::Result<int> openEngineLog(const std::string& path, uid_t peer);

}  // namespace tavik::helper
