#pragma once
// Whose problem a run shows, derived from a history entry when it is shown:
// the service's ("ours"), the network's ("not_ours"), one node's, none, or
// too little to say. Pure functions of the records.

#include <string>
#include <string_view>
#include <vector>

#include "diag/records.h"

namespace tavik::diag {

inline constexpr std::string_view kVerdictFine = "fine";
inline constexpr std::string_view kVerdictNodeDown = "node_down";
inline constexpr std::string_view kVerdictOurs = "ours";
inline constexpr std::string_view kVerdictNotOurs = "not_ours";
inline constexpr std::string_view kVerdictUnknown = "unknown";

// `modes` are the modes of the entry's node lines; `tunnel` the tunnel
// check's kind (empty for a run without a tunnel); `peer` whether another
// node answered from this network around the same time.
std::string Verdict(std::string_view ladder, const std::vector<std::string>& modes, std::string_view tunnel, bool peer);

// The verdict of one history entry, with the peer flag from the history.
std::string VerdictOf(const std::vector<Entry>& history, const Entry& entry);

// Another entry (a different `at`) on the same network, made without a
// tunnel, at most 90 minutes before or after `entry`, holding an "ok" line for
// a node that `entry` has no line for.
bool PeerRecentlyOK(const std::vector<Entry>& history, const Entry& entry);

}  // namespace tavik::diag
