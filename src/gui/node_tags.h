#pragma once
// Node ids and the engine's outbound tags: a node's tag is "node-<position>"
// in the node list the engine was built from.

#include <string>
#include <string_view>
#include <vector>

#include "bundle/records.h"

namespace tavik::gui {

// "node-<position>" of the first node with that id; empty for an empty or unknown id.
std::string tagFor(const std::vector<bundle::NodeEntry>& nodes, const std::string& id);
// The position named by a tag ("node-12", or a bare "12"); -1 when it names none.
// Callers check the result against their own list.
int parseNodeIndex(std::string_view tag);

}  // namespace tavik::gui
