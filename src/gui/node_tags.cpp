#include "gui/node_tags.h"

#include <charconv>
#include <limits>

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
  if (!tag.empty() && tag.front() == '+') tag.remove_prefix(1);  // from_chars takes '-' only
  if (tag.empty() || tag.front() == '+') return -1;
  long long value = 0;
  auto [end, ec] = std::from_chars(tag.data(), tag.data() + tag.size(), value);
  if (ec != std::errc() || end != tag.data() + tag.size()) return -1;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return -1;
  return static_cast<int>(value);
}

}  // namespace tavik::gui
