#pragma once
// The names of the diagnostics files in the state directory and how they are
// read: through base::open_own_file, so a link, a FIFO or another user's file
// planted under one of these names is refused instead of followed. Writes go
// through base::write_file (temporary file and rename, mode 0600).

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik::diag {

inline constexpr std::string_view kConsentFile = "diag_consent";
inline constexpr std::string_view kCountryFile = "diag_country";
inline constexpr std::string_view kProbeIDFile = "probe_id";
inline constexpr std::string_view kRotationFile = "diag_rotation";
inline constexpr std::string_view kHistoryFile = "diag_history.jsonl";
inline constexpr std::string_view kQueueDir = "diag_queue";

inline constexpr base::ErrorKind kNoStateDir{"diag.no_state_dir"};

// The whole file, refused when longer than `limit`; kNotFound when missing.
base::Result<std::string> read_state_file(const std::string& path, std::size_t limit);

// Creates the state directory (0700) when missing and writes `data` into
// `name` there atomically with mode 0600. An empty directory fails.
base::Status write_state_file(const std::string& dir, std::string_view name, std::string_view data);

}  // namespace tavik::diag
