#include "engine/registry.h"

#include <map>

namespace tavik::engine {
namespace {

std::map<std::string, OutboundFactory, std::less<>>& factories() {
  static std::map<std::string, OutboundFactory, std::less<>> map;
  return map;
}

}  // namespace

bool register_outbound(std::string_view type, OutboundFactory factory) {
  return factories().emplace(std::string(type), factory).second;
}

OutboundFactory find_outbound_factory(std::string_view type) {
  auto it = factories().find(type);
  return it == factories().end() ? nullptr : it->second;
}

std::vector<std::string> registered_outbound_types() {
  std::vector<std::string> out;
  for (const auto& [name, f] : factories()) out.push_back(name);
  return out;
}

}  // namespace tavik::engine
