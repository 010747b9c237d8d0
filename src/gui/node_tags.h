#pragma once
// Node ids and the engine's outbound tags: a node's tag is "node-<position>"
// in the list the engine was built from.

#include <string>
#include <string_view>
#include <vector>

#include "bundle/records.h"

namespace tavik::gui {

// "node-<position>" of the first node with that id; empty for an empty or unknown id.
std::string tagFor(const std::vector<bundle::NodeEntry>& nodes, const std::string& id);

// The position a tag names: "node-12" and "12" give 12; anything that is not a
// decimal number after the prefix gives -1. Callers check the range.
int parseNodeIndex(std::string_view tag);

}  // namespace tavik::gui
