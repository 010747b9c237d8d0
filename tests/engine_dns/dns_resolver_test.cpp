#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/core/config_object.h"
#include "engine/dns/config.h"
#include "engine/dns/resolver.h"

namespace tavik::engine::dns {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The "dns" section the TUN document carries, with a split rule in front.
json tun_dns_section() {
  return json::parse(R"({
    "servers": [
      {"type": "fakeip", "tag": "fake", "inet4_range": "198.18.0.0/15", "inet6_range": "fc00::/18"},
      {"type": "local", "tag": "local"}
    ],
    "final": "local",
    "strategy": "ipv4_only",
    "independent_cache": true,
    "rules": [
      {"query_type": ["HTTPS", "SVCB", "PTR"], "action": "predefined", "rcode": "NOTIMP"},
      {"domain_suffix": ["corp.example"], "server": "local"},
      {"domain": ["pinned.example"], "action": "predefined",
       "answer": ["pinned.example. 42 IN A 192.0.2.42"]},
      {"query_type": ["A", "AAAA"], "server": "fake", "rewrite_ttl": 1}
    ]
  })");
}

// The system resolver's side: answers A queries from a table with the
// given TTL, NXDOMAIN for names it does not know, and counts the queries.
struct Upstream {
  std::map<std::string, std::array<std::uint8_t, 4>> names;
  std::uint32_t ttl = 120;
  int queries = 0;
  bool wrong_id = false;

  base::Result<Bytes> operator()(ByteView wire) {
    ++queries;
    auto q = parse(wire);
    if (!q) return base::fail("upstream: bad query");
    Message r = reply_to(*q, kRcodeNoError);
    if (wrong_id) r.id ^= 1;
    const auto& question = q->questions.at(0);
    auto it = names.find(normal_name(question.name));
    if (it == names.end()) {
      r.set_rcode(kRcodeNxDomain);
    } else if (question.type == kTypeA) {
      r.answers.push_back(address_record(question.name, it->second, ttl));
    }
    return *encode(r);
  }
};

struct Fixture {
  std::chrono::steady_clock::time_point now{};
  Upstream upstream;
  std::unique_ptr<Resolver> resolver;

  explicit Fixture(const json& section = tun_dns_section()) {
    ConfigObject o(section, "dns");
    auto config = parse_dns_config(o);
    EXPECT_TRUE(config) << (config ? "" : config.error().message());
    auto r = Resolver::create(*config,
                              {.clock = [this] { return now; }, .local = [this](ByteView q) { return upstream(q); }});
    EXPECT_TRUE(r);
    resolver = std::move(*r);
  }

  Message ask(const std::string& name, std::uint16_t type, std::uint16_t id = 0x4242) {
    Message q;
    q.id = id;
    q.flags = 0x0100;
    q.questions.push_back({name, type, kClassIn});
    auto out = parse(resolver->answer(*encode(q)));
    EXPECT_TRUE(out) << name;
    if (!out) return {};
    EXPECT_EQ(out->id, id);
    EXPECT_TRUE(out->response());
    EXPECT_EQ(out->questions, q.questions);
    return *out;
  }
};

TEST(DnsResolver, RulesPickTheAnswer) {
  Fixture f;
  f.upstream.names["db.corp.example"] = {10, 1, 2, 3};
  f.upstream.names["www.other.example"] = {203, 0, 113, 9};
  struct Case {
    const char* name;
    std::uint16_t type;
    std::uint8_t rcode;
    std::size_t answers;
    const char* from;  // "fake", "local", "rule" or "none"
  };
  const Case cases[] = {
      {"www.example", kTypeHttps, kRcodeNotImp, 0, "rule"},
      {"1.2.0.192.in-addr.arpa", kTypePtr, kRcodeNotImp, 0, "rule"},
      {"db.corp.example", kTypeA, kRcodeNoError, 1, "local"},   // suffix rule before the fake one
      {"corp.example.evil", kTypeA, kRcodeNoError, 1, "fake"},  // not under the suffix
      {"xcorp.example", kTypeA, kRcodeNoError, 1, "fake"},      // a suffix is whole labels
      {"pinned.example", kTypeA, kRcodeNoError, 1, "rule"},
      {"www.other.example", kTypeA, kRcodeNoError, 1, "fake"},
      {"www.other.example", kTypeAaaa, kRcodeNoError, 0, "none"},  // ipv4_only
      {"unknown.example", kTypeTxt, kRcodeNxDomain, 0, "local"},   // final server
  };
  for (const auto& c : cases) {
    int before = f.upstream.queries;
    Message m = f.ask(c.name, c.type);
    EXPECT_EQ(m.rcode(), c.rcode) << c.name;
    ASSERT_EQ(m.answers.size(), c.answers) << c.name;
    EXPECT_EQ(f.upstream.queries - before, std::string_view(c.from) == "local" ? 1 : 0) << c.name;
    if (std::string_view(c.from) == "fake") {
      auto address = boost::asio::ip::address_v4(
          {m.answers[0].data[0], m.answers[0].data[1], m.answers[0].data[2], m.answers[0].data[3]});
      EXPECT_TRUE(f.resolver->is_fake(address)) << c.name;
      EXPECT_EQ(f.resolver->domain_of(address), c.name);
      EXPECT_EQ(m.answers[0].ttl, 1u) << c.name;  // rewrite_ttl
    }
  }
  Message pinned = f.ask("Pinned.Example", kTypeA);
  ASSERT_EQ(pinned.answers.size(), 1u);
  EXPECT_EQ(pinned.answers[0].name, "Pinned.Example");
  EXPECT_EQ(pinned.answers[0].ttl, 42u);
  EXPECT_EQ(pinned.answers[0].data, (Bytes{192, 0, 2, 42}));
  // A predefined answer of another type leaves the answer empty.
  EXPECT_TRUE(f.ask("pinned.example", kTypeMx).answers.empty());
}

TEST(DnsResolver, LocalAnswersAreCachedForTheirTtl) {
  Fixture f;
  f.upstream.names["db.corp.example"] = {10, 1, 2, 3};
  f.upstream.ttl = 120;
  struct Step {
    std::chrono::seconds advance;
    int queries;  // upstream queries so far
    std::uint32_t ttl;
  };
  const Step steps[] = {
      {0s, 1, 120},  // asked upstream
      {30s, 1, 90},  // from the cache, TTL lowered by its age
      {89s, 1, 1},   // one second left
      {1s, 2, 120},  // expired: asked again
      {10s, 2, 110},
  };
  for (const auto& s : steps) {
    f.now += s.advance;
    Message m = f.ask("db.corp.example", kTypeA, static_cast<std::uint16_t>(f.upstream.queries + 100));
    ASSERT_EQ(m.answers.size(), 1u);
    EXPECT_EQ(f.upstream.queries, s.queries) << s.advance.count();
    EXPECT_EQ(m.answers[0].ttl, s.ttl) << s.advance.count();
  }
  // Another question is another entry; NXDOMAIN without a SOA is not kept.
  f.ask("gone.corp.example", kTypeA);
  f.ask("gone.corp.example", kTypeA);
  EXPECT_EQ(f.upstream.queries, 4);
}

TEST(DnsResolver, RewrittenTtlAppliesToCachedAnswersToo) {
  Fixture f(json{{"servers", {{{"type", "local"}, {"tag", "local"}}}},
                 {"rules", {{{"domain_suffix", {"short.example"}}, {"server", "local"}, {"rewrite_ttl", 5}}}}});
  f.upstream.names["a.short.example"] = {192, 0, 2, 5};
  f.upstream.names["a.long.example"] = {192, 0, 2, 6};
  f.upstream.ttl = 3600;
  for (int i = 0; i < 2; ++i) {
    f.now += 10s;
    EXPECT_EQ(f.ask("a.short.example", kTypeA).answers.at(0).ttl, 5u) << i;
    EXPECT_EQ(f.ask("a.long.example", kTypeA).answers.at(0).ttl, 3600u - 10u * static_cast<unsigned>(i)) << i;
  }
  EXPECT_EQ(f.upstream.queries, 2);  // the second round came from the cache
}

TEST(DnsResolver, ZeroTtlAndFailedUpstreamAreNotCached) {
  Fixture f;
  f.upstream.names["db.corp.example"] = {10, 1, 2, 3};
  f.upstream.ttl = 0;
  f.ask("db.corp.example", kTypeA);
  f.ask("db.corp.example", kTypeA);
  EXPECT_EQ(f.upstream.queries, 2);
  // An answer with another id is no answer to us: SERVFAIL, and nothing kept.
  f.upstream.ttl = 60;
  f.upstream.wrong_id = true;
  EXPECT_EQ(f.ask("db.corp.example", kTypeA).rcode(), kRcodeServFail);
  f.upstream.wrong_id = false;
  EXPECT_EQ(f.ask("db.corp.example", kTypeA).answers.size(), 1u);
  EXPECT_EQ(f.upstream.queries, 4);
}

TEST(DnsAnswerCache, ScopesCapacityAndNegativeAnswers) {
  std::chrono::steady_clock::time_point now{};
  AnswerCache cache([&] { return now; }, 2);
  auto answer = [](const char* name, std::uint32_t ttl) {
    Message m;
    m.flags = 0x8180;
    m.questions.push_back({name, kTypeA, kClassIn});
    m.answers.push_back(address_record(name, std::array<std::uint8_t, 4>{192, 0, 2, 1}, ttl));
    return m;
  };
  const Question a{"a.example", kTypeA, kClassIn}, b{"b.example", kTypeA, kClassIn}, c{"c.example", kTypeA, kClassIn};
  cache.put("one", a, answer("a.example", 60));
  EXPECT_TRUE(cache.get("one", a));
  EXPECT_TRUE(cache.get("one", Question{"A.EXAMPLE.", kTypeA, kClassIn}));
  EXPECT_FALSE(cache.get("two", a));  // another server's cache
  EXPECT_FALSE(cache.get("one", Question{"a.example", kTypeAaaa, kClassIn}));
  // Full: the entry expiring first makes room.
  cache.put("one", b, answer("b.example", 30));
  cache.put("one", c, answer("c.example", 90));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.get("one", b));
  EXPECT_TRUE(cache.get("one", a));
  EXPECT_TRUE(cache.get("one", c));
  // NXDOMAIN is kept for its SOA's TTL, at most kNegativeTtl.
  AnswerCache negative([&] { return now; });
  Message nx;
  nx.flags = 0x8183;
  nx.questions.push_back({"gone.example", kTypeA, kClassIn});
  Record soa{"example", kTypeSoa, kClassIn, 3600, Bytes(22, 0)};
  nx.authority.push_back(soa);
  const Question gone{"gone.example", kTypeA, kClassIn};
  negative.put("", gone, nx);
  now += std::chrono::seconds(kNegativeTtl - 1);
  ASSERT_TRUE(negative.get("", gone));
  EXPECT_EQ(negative.get("", gone)->authority.at(0).ttl, 3600u - (kNegativeTtl - 1));
  now += 1s;
  EXPECT_FALSE(negative.get("", gone));
  // SERVFAIL is never kept.
  Message fail = answer("a.example", 60);
  fail.set_rcode(kRcodeServFail);
  negative.put("", a, fail);
  EXPECT_FALSE(negative.get("", a));
}

TEST(DnsResolver, MalformedQueriesGetFormerrOrNothing) {
  Fixture f;
  struct Case {
    const char* what;
    Bytes wire;
    bool answered;
    std::uint8_t rcode;
  };
  const Case cases[] = {
      {"too short for a header", {0x12, 0x34, 0x01}, false, 0},
      {"bad name", {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 0x0c, 0, 1, 0, 1}, true, kRcodeFormErr},
      {"an answer, not a query", {0x12, 0x34, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}, false, 0},
      {"no question", {0x12, 0x34, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, true, kRcodeFormErr},
      {"opcode STATUS", {0x12, 0x34, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, true, kRcodeNotImp},
  };
  for (const auto& c : cases) {
    Bytes out = f.resolver->answer(c.wire);
    EXPECT_EQ(!out.empty(), c.answered) << c.what;
    if (out.empty()) continue;
    auto m = parse(out);
    ASSERT_TRUE(m) << c.what;
    EXPECT_EQ(m->id, 0x1234) << c.what;
    EXPECT_EQ(m->rcode(), c.rcode) << c.what;
  }
  EXPECT_EQ(f.upstream.queries, 0);
}

TEST(DnsConfigReading, RefusesWhatItDoesNotDo) {
  struct Case {
    const char* what;
    json section;
    std::string want;
  };
  const json fake = {{"type", "fakeip"}, {"tag", "fake"}, {"inet4_range", "198.18.0.0/15"}};
  const Case cases[] = {
      {"no servers", {{"servers", json::array()}}, "dns.servers: at least one server is needed"},
      {"unknown server type",
       {{"servers", {{{"type", "https"}, {"tag", "x"}}}}},
       "dns.servers[0].type: DNS server type \"https\" is not supported by this engine yet"},
      {"unknown server field",
       {{"servers", {{{"type", "local"}, {"tag", "x"}, {"detour", "d"}}}}},
       "dns.servers[0].detour: unknown field"},
      {"bad range",
       {{"servers", {{{"type", "fakeip"}, {"tag", "f"}, {"inet4_range", "198.18.0.0/99"}}}}},
       "dns.servers[0].inet4_range: \"198.18.0.0/99\" is not an IPv4 range"},
      {"duplicate tag", {{"servers", {fake, fake}}}, "dns.servers[1].tag: duplicate tag \"fake\""},
      {"final names nothing", {{"servers", {fake}}, {"final", "local"}}, "dns.final: no DNS server \"local\""},
      {"other strategy",
       {{"servers", {fake}}, {"strategy", "prefer_ipv6"}},
       "dns.strategy: strategy \"prefer_ipv6\" is not supported by this engine yet"},
      {"rule names nothing",
       {{"servers", {fake}}, {"rules", {{{"server", "x"}}}}},
       "dns.rules[0].server: no DNS server \"x\""},
      {"unknown query type",
       {{"servers", {fake}}, {"rules", {{{"query_type", {"AXFR2"}}, {"server", "fake"}}}}},
       "dns.rules[0].query_type: unknown query type \"AXFR2\""},
      {"unknown rcode",
       {{"servers", {fake}}, {"rules", {{{"action", "predefined"}, {"rcode", "NOPE"}}}}},
       "dns.rules[0].rcode: unknown rcode \"NOPE\""},
      {"bad answer",
       {{"servers", {fake}}, {"rules", {{{"action", "predefined"}, {"answer", {"x IN A ::1"}}}}}},
       "dns.rules[0].answer: \"x IN A ::1\" is not an A or AAAA record"},
      {"unknown rule field",
       {{"servers", {fake}}, {"rules", {{{"server", "fake"}, {"clash_mode", "x"}}}}},
       "dns.rules[0].clash_mode: unknown field"},
      {"unknown section field", {{"servers", {fake}}, {"fakeip", {{"enabled", true}}}}, "dns.fakeip: unknown field"},
  };
  for (const auto& c : cases) {
    ConfigObject o(c.section, "dns");
    auto config = parse_dns_config(o);
    ASSERT_FALSE(config) << c.what;
    EXPECT_EQ(config.error().message(), c.want) << c.what;
  }
  json numbers = {{"servers", {fake}}, {"rules", {{{"query_type", {1, 28}}, {"server", "fake"}}}}};
  ConfigObject o(numbers, "dns");
  auto config = parse_dns_config(o);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->rules.at(0).query_types, (std::vector<std::uint16_t>{kTypeA, kTypeAaaa}));
  EXPECT_EQ(config->final_server, "fake");  // the first server when none is named
}

}  // namespace
}  // namespace tavik::engine::dns
