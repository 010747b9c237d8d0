#include "engine/dns/config.h"

#include <charconv>
#include <set>
#include <sstream>

#include "base/strfmt.h"
#include "engine/dns/fakeip.h"

namespace tavik::engine::dns {

using base::fail;

namespace {

constexpr std::string_view kNotYet = "not supported by this engine yet";

base::Result<ServerConfig> parse_server(ConfigObject& o) {
  ServerConfig s;
  auto type = o.string("type");
  if (!type) return fail(type.error());
  auto tag = o.string("tag");
  if (!tag) return fail(tag.error());
  s.tag = *tag;
  if (*type == "fakeip") {
    s.type = ServerType::kFakeIp;
    auto v4 = o.string_or("inet4_range", "");
    if (!v4) return fail(v4.error());
    auto v6 = o.string_or("inet6_range", "");
    if (!v6) return fail(v6.error());
    if (auto pool = FakeIpPool::create(*v4, *v6, 1); !pool) return fail(o.error("inet4_range", pool.error().message()));
    if (v4->empty() && v6->empty()) return fail(o.error("inet4_range", "a fakeip server needs a range"));
    s.inet4_range = *v4;
    s.inet6_range = *v6;
  } else if (*type == "local") {
    s.type = ServerType::kLocal;
  } else {
    return fail(o.error("type", base::sprintf("DNS server type %q is %s", *type, kNotYet)));
  }
  if (auto st = o.finish(); !st) return fail(st.error());
  return s;
}

base::Status parse_rule_action(ConfigObject& o, RuleConfig& r, const std::set<std::string>& tags) {
  auto action = o.string_or("action", "route");
  if (!action) return fail(action.error());
  if (*action == "route") {
    auto server = o.string("server");
    if (!server) return fail(server.error());
    if (!tags.contains(*server)) return fail(o.error("server", base::sprintf("no DNS server %q", *server)));
    r.server = *server;
    auto ttl = o.integer_or("rewrite_ttl", -1);
    if (!ttl) return fail(ttl.error());
    if (*ttl > 0x7FFFFFFF) return fail(o.error("rewrite_ttl", "must be from 0 to 2147483647"));
    if (*ttl >= 0) r.rewrite_ttl = static_cast<std::uint32_t>(*ttl);
  } else if (*action == "predefined") {
    r.predefined = true;
    auto rcode = o.string_or("rcode", "NOERROR");
    if (!rcode) return fail(rcode.error());
    int code = rcode_from_name(*rcode);
    if (code < 0) return fail(o.error("rcode", base::sprintf("unknown rcode %q", *rcode)));
    r.rcode = static_cast<std::uint8_t>(code);
    auto answer = o.strings_or("answer", {});
    if (!answer) return fail(answer.error());
    for (const auto& line : *answer) {
      auto rec = parse_answer_line(line);
      if (!rec) return fail(o.error("answer", rec.error().message()));
      r.answer.push_back(std::move(*rec));
    }
  } else {
    return fail(o.error("action", base::sprintf("DNS rule action %q is %s", *action, kNotYet)));
  }
  return base::ok();
}

base::Result<RuleConfig> parse_rule(ConfigObject& o, const std::set<std::string>& tags) {
  RuleConfig r;
  auto types = o.strings_or("query_type", {});
  if (!types) {
    // Numbers are type codes too.
    const auto* raw = o.raw("query_type");
    if (!raw || !raw->is_array()) return fail(types.error());
    types = std::vector<std::string>();
    for (const auto& v : *raw) {
      if (v.is_number_integer() && v.get<std::int64_t>() > 0 && v.get<std::int64_t>() <= 0xFFFF)
        types->push_back("TYPE" + std::to_string(v.get<std::int64_t>()));
      else if (v.is_string())
        types->push_back(v.get<std::string>());
      else
        return fail(o.error("query_type", "must be a list of type names or numbers"));
    }
  }
  for (const auto& t : *types) {
    auto code = type_from_name(t);
    if (code == 0) return fail(o.error("query_type", base::sprintf("unknown query type %q", t)));
    r.query_types.push_back(code);
  }
  auto domains = o.strings_or("domain", {});
  if (!domains) return fail(domains.error());
  for (const auto& d : *domains) r.domains.push_back(normal_name(d));
  auto suffixes = o.strings_or("domain_suffix", {});
  if (!suffixes) return fail(suffixes.error());
  for (const auto& d : *suffixes) {
    std::string n = normal_name(d);
    if (n.starts_with('.')) n.erase(0, 1);
    if (n.empty()) return fail(o.error("domain_suffix", "empty suffix"));
    r.domain_suffixes.push_back(n);
  }
  if (auto s = parse_rule_action(o, r, tags); !s) return fail(s.error());
  if (auto s = o.finish(); !s) return fail(s.error());
  return r;
}

}  // namespace

base::Result<Record> parse_answer_line(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  auto bad = [&] { return fail(base::sprintf("%q is not an A or AAAA record", std::string(line))); };
  if (words.size() < 3 || words.size() > 5) return bad();
  std::size_t at = 1;
  std::uint32_t ttl = 0;
  if (auto [p, ec] = std::from_chars(words[at].data(), words[at].data() + words[at].size(), ttl);
      ec == std::errc() && p == words[at].data() + words[at].size())
    ++at;
  if (at < words.size() && words[at] == "IN") ++at;
  if (words.size() - at != 2) return bad();
  std::uint16_t type = type_from_name(words[at]);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(words[at + 1], ec);
  if (ec || (type == kTypeA) != address.is_v4() || (type != kTypeA && type != kTypeAaaa)) return bad();
  std::string name = normal_name(words[0]);
  if (address.is_v4()) return address_record(name, address.to_v4().to_bytes(), ttl);
  return address_record(name, address.to_v6().to_bytes(), ttl);
}

base::Result<DnsConfig> parse_dns_config(ConfigObject& obj) {
  DnsConfig c;
  auto servers = obj.objects("servers");
  if (!servers) return fail(servers.error());
  std::set<std::string> tags;
  for (auto& o : *servers) {
    auto s = parse_server(o);
    if (!s) return fail(s.error());
    if (!tags.insert(s->tag).second) return fail(o.error("tag", base::sprintf("duplicate tag %q", s->tag)));
    c.servers.push_back(std::move(*s));
  }
  if (c.servers.empty()) return fail(obj.error("servers", "at least one server is needed"));
  auto final_server = obj.string_or("final", "");
  if (!final_server) return fail(final_server.error());
  if (!final_server->empty() && !tags.contains(*final_server))
    return fail(obj.error("final", base::sprintf("no DNS server %q", *final_server)));
  c.final_server = final_server->empty() ? c.servers.front().tag : *final_server;
  auto strategy = obj.string_or("strategy", "");
  if (!strategy) return fail(strategy.error());
  if (*strategy == "ipv4_only") {
    c.strategy = Strategy::kIpv4Only;
  } else if (!strategy->empty()) {
    return fail(obj.error("strategy", base::sprintf("strategy %q is %s", *strategy, kNotYet)));
  }
  auto independent = obj.boolean_or("independent_cache", false);
  if (!independent) return fail(independent.error());
  c.independent_cache = *independent;
  auto rules = obj.objects("rules");
  if (!rules) return fail(rules.error());
  for (auto& o : *rules) {
    auto r = parse_rule(o, tags);
    if (!r) return fail(r.error());
    c.rules.push_back(std::move(*r));
  }
  if (auto s = obj.finish(); !s) return fail(s.error());
  return c;
}

}  // namespace tavik::engine::dns
