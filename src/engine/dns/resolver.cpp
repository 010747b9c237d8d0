#include "engine/dns/resolver.h"

#include <algorithm>

#include "base/strfmt.h"

namespace tavik::engine::dns {

namespace {

bool has_suffix(std::string_view name, std::string_view suffix) {
  if (name == suffix) return true;
  return name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.';
}

bool rule_matches(const RuleConfig& r, const Question& q, const std::string& name) {
  if (!r.query_types.empty() && std::ranges::find(r.query_types, q.type) == r.query_types.end()) return false;
  if (r.domains.empty() && r.domain_suffixes.empty()) return true;
  if (std::ranges::find(r.domains, name) != r.domains.end()) return true;
  return std::ranges::any_of(r.domain_suffixes, [&](const std::string& s) { return has_suffix(name, s); });
}

void set_ttls(std::vector<Record>& records, std::uint32_t ttl) {
  for (auto& r : records)
    if (r.type != kTypeOpt) r.ttl = ttl;
}

}  // namespace

Resolver::Resolver(DnsConfig config, ResolverDeps deps)
    : config_(std::move(config)), deps_(std::move(deps)), cache_(deps_.clock) {}

base::Result<std::unique_ptr<Resolver>> Resolver::create(DnsConfig config, ResolverDeps deps) {
  if (!deps.clock) deps.clock = [] { return std::chrono::steady_clock::now(); };
  std::unique_ptr<Resolver> r(new Resolver(std::move(config), std::move(deps)));
  for (const auto& s : r->config_.servers) {
    if (s.type != ServerType::kFakeIp) continue;
    if (r->fakeip_) return base::fail(base::sprintf("dns: server %q: only one fakeip server is supported", s.tag));
    auto pool = FakeIpPool::create(s.inet4_range, s.inet6_range, r->deps_.fakeip_capacity);
    if (!pool) return base::fail(pool.error().wrap("dns: " + s.tag));
    r->fakeip_ = std::move(*pool);
  }
  if (r->fakeip_ && r->deps_.store_fakeip && r->deps_.cache_file) {
    std::vector<FakeIpEntry> entries;
    for (const auto& e : r->deps_.cache_file->fakeip()) {
      boost::system::error_code ec;
      auto address = boost::asio::ip::make_address(e.address, ec);
      if (!ec) entries.push_back({e.domain, address});
    }
    r->fakeip_->restore(entries);
  }
  return r;
}

Resolver::Route Resolver::route(const Question& q) const {
  std::string name = normal_name(q.name);
  const RuleConfig* matched = nullptr;
  for (const auto& rule : config_.rules) {
    if (rule_matches(rule, q, name)) {
      matched = &rule;
      break;
    }
  }
  const std::string& tag = matched && !matched->predefined ? matched->server : config_.final_server;
  const ServerConfig* server = nullptr;
  for (const auto& s : config_.servers)
    if (s.tag == tag) server = &s;
  return {server, matched};
}

Bytes Resolver::answer(ByteView query) {
  auto parsed = parse(query);
  if (!parsed) {
    if (query.size() < kHeaderLen || (query[2] & 0x80) != 0) return {};
    Message skeleton;
    skeleton.id = static_cast<std::uint16_t>(query[0] << 8 | query[1]);
    skeleton.flags = static_cast<std::uint16_t>(query[2] << 8 | query[3]);
    auto out = encode(reply_to(skeleton, kRcodeFormErr));
    return out ? std::move(*out) : Bytes();
  }
  if (parsed->response()) return {};
  Message reply = resolve(*parsed);
  auto out = encode(reply);
  if (!out) out = encode(reply_to(*parsed, kRcodeServFail));
  return out ? std::move(*out) : Bytes();
}

Message Resolver::resolve(const Message& query) {
  if (query.opcode() != 0) return reply_to(query, kRcodeNotImp);
  if (query.questions.size() != 1) return reply_to(query, kRcodeFormErr);
  const Question& q = query.questions.front();
  Route r = route(q);
  if (r.rule && r.rule->predefined) {
    Message m = reply_to(query, r.rule->rcode);
    for (const auto& rec : r.rule->answer) {
      Record copy = rec;
      if (copy.name.empty() || copy.name == normal_name(q.name)) copy.name = q.name;
      if (copy.type == q.type || q.type == 255) m.answers.push_back(std::move(copy));
    }
    return m;
  }
  if (config_.strategy == Strategy::kIpv4Only && q.type == kTypeAaaa) return reply_to(query, kRcodeNoError);
  if (!r.server) return reply_to(query, kRcodeServFail);
  Message m = r.server->type == ServerType::kFakeIp ? fake_answer(query, q) : local_answer(query, q, *r.server);
  if (r.rule && r.rule->rewrite_ttl) {
    set_ttls(m.answers, *r.rule->rewrite_ttl);
    set_ttls(m.authority, *r.rule->rewrite_ttl);
  }
  return m;
}

Message Resolver::fake_answer(const Message& query, const Question& q) {
  Message m = reply_to(query, kRcodeNoError);
  if (q.klass != kClassIn || (q.type != kTypeA && q.type != kTypeAaaa) || !fakeip_) return m;
  auto lease = fakeip_->address_for(q.name, q.type == kTypeAaaa);
  if (!lease) return m;
  if (lease->address.is_v4())
    m.answers.push_back(address_record(q.name, lease->address.to_v4().to_bytes(), kFakeIpTtl));
  else
    m.answers.push_back(address_record(q.name, lease->address.to_v6().to_bytes(), kFakeIpTtl));
  if (lease->fresh) save_fakeip();
  return m;
}

Message Resolver::local_answer(const Message& query, const Question& q, const ServerConfig& server) {
  const std::string scope = config_.independent_cache ? server.tag : std::string();
  if (auto hit = cache_.get(scope, q)) {
    hit->id = query.id;
    hit->questions = query.questions;
    return *hit;
  }
  if (!deps_.local) return reply_to(query, kRcodeServFail);
  Message out = query;
  out.additional.erase(
      std::remove_if(out.additional.begin(), out.additional.end(), [](const Record& r) { return r.type != kTypeOpt; }),
      out.additional.end());
  auto wire = encode(out);
  if (!wire) return reply_to(query, kRcodeServFail);
  auto raw = deps_.local(*wire);
  if (!raw) return reply_to(query, kRcodeServFail);
  auto got = parse(*raw);
  // An answer that is no answer to this question is not trusted.
  if (!got || !got->response() || got->id != query.id || got->questions != query.questions)
    return reply_to(query, kRcodeServFail);
  cache_.put(scope, q, *got);
  return *got;
}

void Resolver::save_fakeip() {
  if (!deps_.store_fakeip || !deps_.cache_file) return;
  std::vector<CachedFakeIp> entries;
  for (const auto& e : fakeip_->entries()) entries.push_back({e.domain, e.address.to_string()});
  // The map is a convenience across restarts; a file that cannot be written
  // leaves the running map as it is.
  (void)deps_.cache_file->set_fakeip(std::move(entries));
}

std::optional<std::string> Resolver::domain_of(const IpAddress& address) const {
  if (!fakeip_) return std::nullopt;
  return fakeip_->domain_of(address);
}

bool Resolver::is_fake(const IpAddress& address) const { return fakeip_ && fakeip_->contains_range(address); }

}  // namespace tavik::engine::dns
