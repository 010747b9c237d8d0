#pragma once
// Routing: the first rule that matches a connection decides its outbound
// (and may rewrite its destination); without a match, "final" decides.
//
// A plain rule matches when every kind of condition it has matches:
//   destination: any of domain, domain_suffix, domain_keyword, ip_cidr
//   port:        any of the listed ports
//   inbound:     any of the listed inbound tags
//   protocol:    any of the listed protocols ("dns", "tls", "http", "quic"),
//                as sniffed by the inbound; a connection whose protocol is
//                not known matches none
// then "invert" negates the result. A "logical" rule combines sub-rules with
// "or" / "and". Domains compare without case. ip_cidr matches address
// destinations only (domains are not resolved for routing).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/core/config_object.h"
#include "engine/outbound/outbound.h"
#include "engine/proto/target.h"

namespace tavik::engine {

struct Cidr {
  asio::ip::address network;
  int prefix = 0;
  [[nodiscard]] static base::Result<Cidr> parse(std::string_view text);
  bool contains(const asio::ip::address& a) const;
};

struct RuleMatch {
  std::vector<std::string> inbound;
  std::vector<std::string> domain;         // lower case
  std::vector<std::string> domain_suffix;  // lower case
  std::vector<std::string> domain_keyword;
  std::vector<Cidr> ip_cidr;
  std::vector<std::uint16_t> port;
  std::vector<std::string> protocol;
  bool invert = false;
  // Logical rules.
  bool logical = false;
  bool mode_and = false;
  std::vector<RuleMatch> sub;

  bool matches(const Target& t, std::string_view inbound_tag, std::string_view protocol_name = {}) const;
};

struct Rule {
  RuleMatch match;
  enum class Action { route, reject, sniff, hijack_dns } action = Action::route;
  // sniff: which sniffers ("tls", "http", "quic"; empty: all) and how long
  // the inbound waits for the first bytes.
  std::vector<std::string> sniffers;
  std::chrono::milliseconds sniff_timeout{300};
  std::string outbound;
  std::optional<std::string> override_address;
  std::optional<std::uint16_t> override_port;
  Outbound* resolved = nullptr;
};

struct RouteDecision {
  Outbound* outbound = nullptr;  // null: rejected, or DNS taken by the engine
  bool hijack_dns = false;
  Target target;  // after overrides
  int rule = -1;  // index of the matching rule, -1 for final
};

class Router {
 public:
  // Reads the "route" object.
  [[nodiscard]] static base::Result<Router> parse(ConfigObject& route);
  // Resolves outbound tags; `first` is the final outbound when none is named.
  [[nodiscard]] base::Status link(const OutboundSet& all, Outbound* first);

  RouteDecision route(const Target& target, std::string_view inbound_tag, std::string_view protocol = {}) const;
  // The DNS server that resolves domains for outbounds ("" when none is named).
  const std::string& default_domain_resolver() const { return default_domain_resolver_; }
  const std::vector<Rule>& rules() const { return rules_; }
  Outbound* final_outbound() const { return final_outbound_; }

 private:
  std::string final_;
  std::string default_domain_resolver_;
  Outbound* final_outbound_ = nullptr;
  std::vector<Rule> rules_;
};

}  // namespace tavik::engine
