#include "netns_net.h"

#include <sstream>

#include "platform/command.h"
#include "platform/tun/tun.h"

namespace tavik::tun::testnet {

std::string make_uplink(testing::NetnsThread& client, testing::NetnsThread& server) {
  const std::string client_cmds[] = {
      "link set lo up",
      "link add uplink0 type veth peer name uplink1 netns " + std::to_string(server.tid()),
      "addr add 10.77.0.1/24 dev uplink0",
      "-6 addr add fd77::1/64 dev uplink0 nodad",
      "link set uplink0 up",
      "route add default via 10.77.0.2 dev uplink0",
      "-6 route add default via fd77::2 dev uplink0",
  };
  for (const auto& cmd : client_cmds)
    if (auto err = client.ip(cmd); !err.empty()) return err;
  const std::string server_cmds[] = {
      "link set lo up",      "addr add 10.77.0.2/24 dev uplink1", "-6 addr add fd77::2/64 dev uplink1 nodad",
      "link set uplink1 up", "addr add 10.99.0.1/32 dev lo",      "-6 addr add fd99::1/128 dev lo",
  };
  for (const auto& cmd : server_cmds)
    if (auto err = server.ip(cmd); !err.empty()) return err;
  return {};
}

nlohmann::json ip_json(const std::string& args) {
  std::vector<std::string> argv = {"ip", "-j"};
  std::istringstream in(args);
  for (std::string a; in >> a;) argv.push_back(a);
  auto res = platform::ProcessRunner().run({.argv = argv});
  if (!res || !res->ok()) return nullptr;
  auto out = nlohmann::json::parse(res->out, nullptr, false);
  return out.is_discarded() ? nlohmann::json(nullptr) : out;
}

std::vector<nlohmann::json> our_rules() {
  std::vector<nlohmann::json> out;
  for (int family : {4, 6}) {
    auto rules = ip_json("-" + std::to_string(family) + " rule show");
    if (!rules.is_array()) continue;
    for (auto& r : rules) {
      auto prio = r.value("priority", -1);
      if (prio != kRulePriority && prio != kRulePriority + 1) continue;
      r["family"] = family;
      out.push_back(r);
    }
  }
  return out;
}

std::vector<nlohmann::json> our_table_routes() {
  std::vector<nlohmann::json> out;
  for (const char* family : {"-4", "-6"}) {
    auto routes = ip_json(std::string(family) + " route show table all");
    if (!routes.is_array()) continue;
    for (auto& r : routes)
      if (r.value("table", std::string()) == std::to_string(kRouteTable)) out.push_back(r);
  }
  return out;
}

bool link_present(const std::string& name) {
  auto links = ip_json("link show");
  if (!links.is_array()) return false;
  for (const auto& l : links)
    if (l.value("ifname", std::string()) == name) return true;
  return false;
}

bool nft_fence_present() {
  auto res = platform::ProcessRunner().run({.argv = {"nft", "list", "tables"}});
  return res && res->ok() && res->out.find("table inet zarn_tun\n") != std::string::npos;
}

}  // namespace tavik::tun::testnet
