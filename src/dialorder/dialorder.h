#pragma once
// The device's own dial order. Every device sorts a bundle's nodes by a keyed
// hash of the node id under a random per-device seed, so different devices try
// the nodes of one bundle in different orders while one device keeps its order
// from run to run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "bundle/records.h"

namespace tavik::dialorder {

// 16 bytes, or empty when the device has none (then every list keeps the
// bundle's own order).
using Seed = std::vector<std::uint8_t>;

inline constexpr std::size_t kSeedSize = 16;
inline constexpr std::string_view kSeedFile = "dial_seed";

// A seed and an error can come back together: a freshly drawn seed that could
// not be stored is still usable for this run.
struct LoadedSeed {
  Seed seed;
  std::optional<base::Error> error;
};

// Reads "dial_seed" from the state directory, or draws a new seed from `random`
// and stores it (32 lowercase hexadecimal characters, no newline, mode 0600)
// when the file is missing or damaged.
LoadedSeed LoadOrCreateSeed(const std::string& state_dir, base::Random& random);

// SHA-256 over the seed, one zero byte and the node id.
std::vector<std::uint8_t> SortKey(const Seed& seed, std::string_view id);

// The nodes in dial order; a new list.
std::vector<bundle::NodeEntry> Nodes(const Seed& seed, const std::vector<bundle::NodeEntry>& nodes);

// `texts` runs parallel to `nodes`; returns the texts in the order Nodes would
// put their nodes in.
std::vector<std::string> Strings(const Seed& seed, const std::vector<bundle::NodeEntry>& nodes,
                                 const std::vector<std::string>& texts);

// Nodes in dial order without every node whose id equals `excluded`.
std::vector<bundle::NodeEntry> CandidateOrderSeeded(const std::vector<bundle::NodeEntry>& nodes,
                                                    std::string_view excluded, const Seed& seed);

}  // namespace tavik::dialorder
