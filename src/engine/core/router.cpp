#include "engine/core/router.h"

#include <algorithm>
#include <charconv>

#include "base/strfmt.h"

namespace tavik::engine {

using base::fail;

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string normalise_host(std::string_view host) {
  std::string h = lower(std::string(host));
  if (!h.empty() && h.back() == '.') h.pop_back();  // "example.org." is example.org
  return h;
}

// Reads the conditions of a plain rule (no action fields).
base::Status parse_conditions(ConfigObject& o, RuleMatch& m) {
  auto strings = [&](std::string_view key, std::vector<std::string>& out, bool lowered) -> base::Status {
    auto v = o.strings_or(key, {});
    if (!v) return fail(v.error());
    for (auto& s : *v) out.push_back(lowered ? normalise_host(s) : s);
    return base::ok();
  };
  if (auto s = strings("inbound", m.inbound, false); !s) return s;
  if (auto s = strings("domain", m.domain, true); !s) return s;
  if (auto s = strings("domain_suffix", m.domain_suffix, true); !s) return s;
  if (auto s = strings("domain_keyword", m.domain_keyword, true); !s) return s;
  if (auto s = strings("protocol", m.protocol, true); !s) return s;
  for (const auto& p : m.protocol)
    if (p != "dns" && p != "tls" && p != "http" && p != "quic")
      return fail(o.error("protocol", base::sprintf("unknown protocol %q", p)));
  auto cidrs = o.strings_or("ip_cidr", {});
  if (!cidrs) return fail(cidrs.error());
  for (const auto& c : *cidrs) {
    auto parsed = Cidr::parse(c);
    if (!parsed) return fail(o.error("ip_cidr", parsed.error().message()));
    m.ip_cidr.push_back(*parsed);
  }
  auto ports = o.ports_or("port");
  if (!ports) return fail(ports.error());
  m.port = *ports;
  auto invert = o.boolean_or("invert", false);
  if (!invert) return fail(invert.error());
  m.invert = *invert;
  return base::ok();
}

base::Status parse_match(ConfigObject& o, RuleMatch& m, bool top) {
  auto type = o.string_or("type", "default");
  if (!type) return fail(type.error());
  if (*type == "logical") {
    m.logical = true;
    auto mode = o.string("mode");
    if (!mode) return fail(mode.error());
    if (*mode != "or" && *mode != "and") return fail(o.error("mode", "must be \"or\" or \"and\""));
    m.mode_and = *mode == "and";
    auto subs = o.objects("rules");
    if (!subs) return fail(subs.error());
    if (subs->empty()) return fail(o.error("rules", "a logical rule needs sub-rules"));
    for (auto& sub : *subs) {
      RuleMatch sm;
      if (auto s = parse_match(sub, sm, false); !s) return s;
      if (auto s = sub.finish(); !s) return s;
      m.sub.push_back(std::move(sm));
    }
    auto invert = o.boolean_or("invert", false);
    if (!invert) return fail(invert.error());
    m.invert = *invert;
    return base::ok();
  }
  if (*type != "default") return fail(o.error("type", base::sprintf("unknown rule type %q", *type)));
  (void)top;
  return parse_conditions(o, m);
}

bool host_has_suffix(const std::string& host, const std::string& suffix) {
  if (suffix.empty()) return false;
  if (suffix.front() == '.') return host.size() > suffix.size() && host.ends_with(suffix);
  if (host == suffix) return true;
  return host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.';
}

}  // namespace

base::Result<Cidr> Cidr::parse(std::string_view text) {
  Cidr c;
  auto slash = text.find('/');
  std::string addr(text.substr(0, slash));
  error_code ec;
  c.network = asio::ip::make_address(addr, ec);
  if (ec) return fail(base::sprintf("invalid network %q", text));
  int max = c.network.is_v4() ? 32 : 128;
  if (slash == std::string_view::npos) {
    c.prefix = max;
  } else {
    auto p = text.substr(slash + 1);
    auto [end, err] = std::from_chars(p.data(), p.data() + p.size(), c.prefix);
    if (p.empty() || err != std::errc() || end != p.data() + p.size() || c.prefix < 0 || c.prefix > max)
      return fail(base::sprintf("invalid network %q", text));
  }
  return c;
}

bool Cidr::contains(const asio::ip::address& a0) const {
  asio::ip::address a = a0;
  if (a.is_v6() && a.to_v6().is_v4_mapped() && network.is_v4())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4() != network.is_v4()) return false;
  auto cmp = [&](const auto& x, const auto& y) {
    int bits = prefix;
    for (std::size_t i = 0; i < x.size() && bits > 0; ++i, bits -= 8) {
      unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
      if ((x[i] & mask) != (y[i] & mask)) return false;
    }
    return true;
  };
  if (a.is_v4()) return cmp(a.to_v4().to_bytes(), network.to_v4().to_bytes());
  return cmp(a.to_v6().to_bytes(), network.to_v6().to_bytes());
}

bool RuleMatch::matches(const Target& t, std::string_view inbound_tag, std::string_view protocol_name) const {
  bool result;
  if (logical) {
    result = mode_and;
    for (const auto& s : sub) {
      bool m = s.matches(t, inbound_tag, protocol_name);
      if (mode_and && !m) {
        result = false;
        break;
      }
      if (!mode_and && m) {
        result = true;
        break;
      }
    }
  } else {
    result = true;
    if (!inbound.empty()) result = std::find(inbound.begin(), inbound.end(), inbound_tag) != inbound.end();
    if (result && !port.empty()) result = std::find(port.begin(), port.end(), t.port) != port.end();
    if (result && !protocol.empty())
      result = !protocol_name.empty() && std::find(protocol.begin(), protocol.end(), protocol_name) != protocol.end();
    bool has_destination = !domain.empty() || !domain_suffix.empty() || !domain_keyword.empty() || !ip_cidr.empty();
    if (result && has_destination) {
      bool d = false;
      if (t.is_domain()) {
        std::string host = normalise_host(t.host);
        d = std::find(domain.begin(), domain.end(), host) != domain.end();
        for (const auto& s : domain_suffix) d = d || host_has_suffix(host, s);
        for (const auto& k : domain_keyword) d = d || host.find(k) != std::string::npos;
      } else {
        for (const auto& c : ip_cidr) d = d || c.contains(t.address);
      }
      result = d;
    }
  }
  return invert ? !result : result;
}

base::Result<Router> Router::parse(ConfigObject& route) {
  Router r;
  auto final_tag = route.string_or("final", "");
  if (!final_tag) return fail(final_tag.error());
  r.final_ = *final_tag;
  // Binding outbound sockets to the default interface is what direct dialing does anyway.
  if (auto v = route.boolean_or("auto_detect_interface", false); !v) return fail(v.error());
  if (const auto* resolver = route.raw("default_domain_resolver")) {
    if (resolver->is_string()) {
      r.default_domain_resolver_ = resolver->get<std::string>();
    } else {
      ConfigObject o(*resolver, route.field_path("default_domain_resolver"));
      if (!o.valid()) return fail(o.not_object());
      auto server = o.string("server");
      if (!server) return fail(server.error());
      r.default_domain_resolver_ = *server;
      if (auto s = o.finish(); !s) return fail(s.error());
    }
    if (r.default_domain_resolver_.empty())
      return fail(route.error("default_domain_resolver", "must name a DNS server"));
  }
  auto rules = route.objects("rules");
  if (!rules) return fail(rules.error());
  for (auto& o : *rules) {
    Rule rule;
    auto action = o.string_or("action", "route");
    if (!action) return fail(action.error());
    if (*action == "route") {
      auto out = o.string("outbound");
      if (!out) return fail(out.error());
      rule.outbound = *out;
      if (o.has("override_address")) {
        auto a = o.string("override_address");
        if (!a) return fail(a.error());
        if (a->empty()) return fail(o.error("override_address", "must not be empty"));
        rule.override_address = *a;
      }
      if (o.has("override_port")) {
        auto p = o.port("override_port");
        if (!p) return fail(p.error());
        rule.override_port = *p;
      }
    } else if (*action == "reject") {
      rule.action = Rule::Action::reject;
    } else if (*action == "sniff") {
      rule.action = Rule::Action::sniff;
      auto sniffers = o.strings_or("sniffer", {});
      if (!sniffers) return fail(sniffers.error());
      for (const auto& s : *sniffers)
        if (s != "tls" && s != "http" && s != "quic")
          return fail(o.error("sniffer", base::sprintf("unknown sniffer %q", s)));
      rule.sniffers = *sniffers;
      auto timeout = o.duration_or("timeout", rule.sniff_timeout);
      if (!timeout) return fail(timeout.error());
      rule.sniff_timeout = *timeout;
    } else if (*action == "hijack-dns") {
      rule.action = Rule::Action::hijack_dns;
    } else {
      return fail(o.error("action", base::sprintf("%q is not supported by this engine yet", *action)));
    }
    if (auto s = parse_match(o, rule.match, true); !s) return fail(s.error());
    if (auto s = o.finish(); !s) return fail(s.error());
    r.rules_.push_back(std::move(rule));
  }
  if (auto s = route.finish(); !s) return fail(s.error());
  return r;
}

base::Status Router::link(const OutboundSet& all, Outbound* first) {
  if (final_.empty()) {
    final_outbound_ = first;
  } else {
    final_outbound_ = all.find(final_);
    if (!final_outbound_) return fail(base::sprintf("route.final: no outbound tagged %q", final_));
  }
  if (!final_outbound_) return fail("outbounds: at least one outbound is required");
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    auto& rule = rules_[i];
    if (rule.action != Rule::Action::route) continue;
    rule.resolved = all.find(rule.outbound);
    if (!rule.resolved) return fail(base::sprintf("route.rules[%d].outbound: no outbound tagged %q", i, rule.outbound));
  }
  return base::ok();
}

RouteDecision Router::route(const Target& target, std::string_view inbound_tag, std::string_view protocol) const {
  RouteDecision d;
  d.target = target;
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    const auto& rule = rules_[i];
    if (rule.action == Rule::Action::sniff) continue;
    if (!rule.match.matches(target, inbound_tag, protocol)) continue;
    d.rule = static_cast<int>(i);
    if (rule.action == Rule::Action::reject) return d;
    if (rule.action == Rule::Action::hijack_dns) {
      d.hijack_dns = true;
      return d;
    }
    d.outbound = rule.resolved;
    if (rule.override_address) d.target = Target::from_host(*rule.override_address, d.target.port);
    if (rule.override_port) d.target.port = *rule.override_port;
    return d;
  }
  d.outbound = final_outbound_;
  return d;
}

}  // namespace tavik::engine
