// The `ip` commands of a setup, and finding the rules a dead one left behind.

#include <nlohmann/json.hpp>

#include "base/strfmt.h"
#include "platform/tun/tun.h"

namespace tavik::tun {
namespace {

const std::string kMarkText = base::sprintf("0x%x", kEngineMark);

std::string family_flag(bool ipv6) { return ipv6 ? "-6" : "-4"; }

// "ip -4|-6 rule add|del not fwmark M table T priority P", or the fence
// "... not fwmark M unreachable priority P+1".
std::vector<std::string> rule_args(bool ipv6, std::string verb, bool fence) {
  std::vector<std::string> out{"ip", family_flag(ipv6), "rule", std::move(verb), "not", "fwmark", kMarkText};
  if (fence) {
    out.insert(out.end(), {"unreachable", "priority", std::to_string(kRulePriority + 1)});
  } else {
    out.insert(out.end(), {"table", std::to_string(kRouteTable), "priority", std::to_string(kRulePriority)});
  }
  return out;
}

std::vector<std::string> route_args(bool ipv6, std::string verb, const std::string& dev) {
  return {"ip",    family_flag(ipv6),          "route", std::move(verb), "default", "dev", dev,
          "table", std::to_string(kRouteTable)};
}

std::vector<std::string> address_args(const std::string& address, std::string verb, const std::string& dev) {
  const bool ipv6 = address.find(':') != std::string::npos;
  const bool add = verb == "add";
  std::vector<std::string> out{"ip", family_flag(ipv6), "addr", std::move(verb), address, "dev", dev};
  // A TUN device has no neighbours to ask; the address is usable at once.
  if (ipv6 && add) out.push_back("nodad");
  return out;
}

std::string json_text(const nlohmann::json& rule, const char* key) {
  auto it = rule.find(key);
  if (it == rule.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The output chain of strict_route: only loopback, the TUN and marked
// packets leave, besides what keeps the physical link itself up (neighbour
// discovery, MLD, and DHCP from clients that renew over UDP sockets).
std::string strict_fence_script(const std::string& dev) {
  return base::sprintf(
      "table inet %s {\n"
      "  chain output {\n"
      "    type filter hook output priority 0; policy accept;\n"
      "    oifname { \"lo\", %q } accept\n"
      "    meta mark %s accept\n"
      "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, mld2-listener-report } accept\n"
      "    udp sport 68 udp dport 67 accept\n"
      "    udp sport 546 udp dport 547 accept\n"
      "    drop\n"
      "  }\n"
      "}\n",
      kNftTable, dev, kMarkText);
}

}  // namespace

std::vector<Change> plan_changes(const Options& options) {
  const auto& dev = options.interface_name;
  std::vector<Change> out;
  // The link first: taking it down takes its IPv6 addresses with it, so their
  // removal must come before.
  out.push_back({{"ip", "link", "set", "dev", dev, "mtu", std::to_string(options.mtu), "up"},
                 {},
                 {"ip", "link", "set", "dev", dev, "down"}});
  for (const auto& address : options.address)
    out.push_back({address_args(address, "add", dev), {}, address_args(address, "del", dev)});
  if (!options.auto_route) return out;
  for (bool ipv6 : {false, true}) out.push_back({route_args(ipv6, "add", dev), {}, route_args(ipv6, "del", dev)});
  for (bool ipv6 : {false, true}) out.push_back({rule_args(ipv6, "add", false), {}, rule_args(ipv6, "del", false)});
  if (!options.strict_route) return out;
  for (bool ipv6 : {false, true}) out.push_back({rule_args(ipv6, "add", true), {}, rule_args(ipv6, "del", true)});
  out.push_back(
      {{"nft", "-f", "-"}, strict_fence_script(dev), {"nft", "delete", "table", "inet", std::string(kNftTable)}});
  return out;
}

base::Result<std::vector<std::vector<std::string>>> stale_rule_deletes(std::string_view rules_json, bool ipv6) {
  auto rules = nlohmann::json::parse(rules_json, nullptr, false);
  if (rules.is_discarded() || !rules.is_array()) return base::fail("tun: the rule list is not a JSON array", kTunError);
  std::vector<std::vector<std::string>> out;
  for (const auto& rule : rules) {
    if (!rule.is_object()) return base::fail("tun: the rule list holds a non-object", kTunError);
    auto prio = rule.find("priority");
    if (prio == rule.end() || !prio->is_number_integer()) continue;
    const auto priority = prio->get<long long>();
    if (!rule.contains("not") || json_text(rule, "fwmark") != kMarkText) continue;
    if (priority == kRulePriority && json_text(rule, "table") == std::to_string(kRouteTable)) {
      out.push_back(rule_args(ipv6, "del", false));
    } else if (priority == kRulePriority + 1 && json_text(rule, "action") == "unreachable") {
      out.push_back(rule_args(ipv6, "del", true));
    }
  }
  return out;
}

}  // namespace tavik::tun
