#include "diag/verdict.h"

#include <algorithm>
#include <cstdint>

namespace tavik::diag {
namespace {

constexpr std::int64_t kPeerWindowSeconds = 90 * 60;

bool allNodesOK(const std::vector<std::string>& modes) {
  return std::ranges::all_of(modes, [](const std::string& m) { return m == "ok"; });
}

bool anyNodeOK(const std::vector<std::string>& modes) {
  return std::ranges::any_of(modes, [](const std::string& m) { return m == "ok"; });
}

std::string tunnelVerdict(const std::vector<std::string>& modes, std::string_view tunnel, bool peer) {
  if (tunnel == "ok") {
    if (allNodesOK(modes)) return std::string(kVerdictFine);  // no lines at all included
    if (anyNodeOK(modes) || peer) return std::string(kVerdictNodeDown);
    return std::string(kVerdictUnknown);
  }
  if (tunnel == "no_traffic") return std::string(kVerdictOurs);
  return std::string(kVerdictUnknown);
}

std::string ladderVerdict(std::string_view ladder, const std::vector<std::string>& modes, bool peer) {
  const bool some = !modes.empty();
  if (ladder == "inconclusive") return std::string(some && allNodesOK(modes) ? kVerdictFine : kVerdictUnknown);
  if (ladder == "network_fine") {
    if (!some) return std::string(kVerdictUnknown);
    if (allNodesOK(modes)) return std::string(kVerdictFine);
    if (anyNodeOK(modes) || peer) return std::string(kVerdictNodeDown);
    return std::string(kVerdictOurs);
  }
  if (ladder == "allowlist_broad" || ladder == "allowlist_narrow") return std::string(kVerdictNotOurs);
  if (ladder == "connection_broken") {
    if (some && allNodesOK(modes)) return std::string(kVerdictFine);
    if (anyNodeOK(modes)) return std::string(kVerdictNodeDown);
    return std::string(kVerdictNotOurs);
  }
  return std::string(kVerdictUnknown);
}

bool hasLineFor(const Entry& e, const std::string& node_id) {
  return std::ranges::any_of(e.nodes, [&](const NodeLine& l) { return l.node_id == node_id; });
}

}  // namespace

std::string Verdict(std::string_view ladder, const std::vector<std::string>& modes, std::string_view tunnel,
                    bool peer) {
  return tunnel.empty() ? ladderVerdict(ladder, modes, peer) : tunnelVerdict(modes, tunnel, peer);
}

std::string VerdictOf(const std::vector<Entry>& history, const Entry& entry) {
  std::vector<std::string> modes;
  for (const auto& l : entry.nodes) modes.push_back(l.mode);
  return Verdict(entry.ladder, modes, entry.tunnel, PeerRecentlyOK(history, entry));
}

bool PeerRecentlyOK(const std::vector<Entry>& history, const Entry& entry) {
  return std::ranges::any_of(history, [&](const Entry& other) {
    if (other.at == entry.at || other.network != entry.network || !other.tunnel.empty()) return false;
    if (other.at < entry.at - kPeerWindowSeconds || other.at > entry.at + kPeerWindowSeconds) return false;
    return std::ranges::any_of(other.nodes,
                               [&](const NodeLine& l) { return l.mode == "ok" && !hasLineFor(entry, l.node_id); });
  });
}

}  // namespace tavik::diag
