#include "gui/node_tags.h"

#include <charconv>

#include "base/strfmt.h"

namespace tavik::gui {

std::string tagFor(const std::vector<bundle::NodeEntry>& nodes, const std::string& id) {
  if (id.empty()) return "";
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].ID == id) return base::sprintf("node-%d", i);
  return "";
}

int parseNodeIndex(std::string_view tag) {
  constexpr std::string_view kPrefix = "node-";
  if (tag.size() >= kPrefix.size() && tag.starts_with(kPrefix)) tag.remove_prefix(kPrefix.size());
  // from_chars takes a minus sign but not a plus sign.
  if (tag.starts_with('+')) {
    tag.remove_prefix(1);
    if (tag.starts_with('-') || tag.starts_with('+')) return -1;
  }
  int value = 0;
  const auto* end = tag.data() + tag.size();
  auto [ptr, ec] = std::from_chars(tag.data(), end, value);
  if (ec != std::errc() || ptr != end || tag.empty()) return -1;
  return value;
}

}  // namespace tavik::gui
