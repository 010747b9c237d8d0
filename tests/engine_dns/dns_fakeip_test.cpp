#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/cache_file.h"
#include "engine/dns/fakeip.h"
#include "engine/dns/resolver.h"
#include "support/temp_dir.h"

namespace tavik::engine::dns {
namespace {

IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

TEST(FakeIp, HandsOutAddressesInRangeOncePerDomain) {
  auto pool = FakeIpPool::create("198.18.0.0/15", "fc00::/18", 8);
  ASSERT_TRUE(pool);
  struct Step {
    const char* domain;
    bool v6;
    const char* want;
    bool fresh;
  };
  const Step steps[] = {
      {"a.example", false, "198.18.0.1", true},   {"b.example", false, "198.18.0.2", true},
      {"A.Example.", false, "198.18.0.1", false},  // case and final dot do not matter
      {"a.example", true, "fc00::1", true},        // each family has its own map
      {"c.example", true, "fc00::2", true},       {"b.example", false, "198.18.0.2", false},
  };
  for (const auto& s : steps) {
    auto lease = (*pool)->address_for(s.domain, s.v6);
    ASSERT_TRUE(lease) << s.domain;
    EXPECT_EQ(lease->address, ip(s.want)) << s.domain;
    EXPECT_EQ(lease->fresh, s.fresh) << s.domain;
  }
  EXPECT_EQ((*pool)->domain_of(ip("198.18.0.2")), "b.example");
  EXPECT_EQ((*pool)->domain_of(ip("fc00::1")), "a.example");
  EXPECT_EQ((*pool)->domain_of(ip("198.18.0.3")), std::nullopt);  // in range, not handed out
  EXPECT_EQ((*pool)->domain_of(ip("10.0.0.1")), std::nullopt);
  EXPECT_TRUE((*pool)->contains_range(ip("198.19.255.255")));
  EXPECT_FALSE((*pool)->contains_range(ip("198.20.0.0")));
  EXPECT_TRUE((*pool)->contains_range(ip("fc00:3fff::1")));
  EXPECT_FALSE((*pool)->contains_range(ip("fc00:4000::1")));
}

TEST(FakeIp, FullPoolReusesTheLeastRecentlyUsedAddress) {
  auto pool = FakeIpPool::create("10.0.0.0/24", "", 3);
  ASSERT_TRUE(pool);
  auto& p = **pool;
  EXPECT_EQ(p.address_for("one", false)->address, ip("10.0.0.1"));
  EXPECT_EQ(p.address_for("two", false)->address, ip("10.0.0.2"));
  EXPECT_EQ(p.address_for("three", false)->address, ip("10.0.0.3"));
  // "one" is used again, so "two" is now the least recently used.
  EXPECT_EQ(p.address_for("one", false)->address, ip("10.0.0.1"));
  auto four = p.address_for("four", false);
  EXPECT_EQ(four->address, ip("10.0.0.2"));
  EXPECT_TRUE(four->fresh);
  EXPECT_EQ(p.domain_of(ip("10.0.0.2")), "four");
  // "two" lost its address: asked again, it takes the next least recent one.
  EXPECT_EQ(p.address_for("two", false)->address, ip("10.0.0.3"));
  EXPECT_EQ(p.domain_of(ip("10.0.0.3")), "two");
  EXPECT_EQ(p.entries().size(), 3u);
  // No IPv6 range: no IPv6 fake addresses.
  EXPECT_FALSE(p.address_for("one", true));
}

TEST(FakeIp, RangeSmallerThanCapacityBoundsThePool) {
  auto pool = FakeIpPool::create("10.1.0.0/30", "", 100);  // offsets 1..3
  ASSERT_TRUE(pool);
  std::vector<IpAddress> seen;
  for (const char* d : {"a", "b", "c", "d", "e"}) seen.push_back((*pool)->address_for(d, false)->address);
  for (const auto& a : seen) EXPECT_TRUE((*pool)->contains_range(a)) << a.to_string();
  EXPECT_NE(seen[0], ip("10.1.0.0"));
  EXPECT_EQ(seen[3], seen[0]);
  EXPECT_EQ(seen[4], seen[1]);
  EXPECT_EQ((*pool)->entries().size(), 3u);
}

TEST(FakeIp, RefusesBadRanges) {
  for (const char* range : {"198.18.0.0", "198.18.0.0/33", "fc00::/18", "not/8", "10.0.0.0/31"})
    EXPECT_FALSE(FakeIpPool::create(range, "")) << range;
  for (const char* range : {"fc00::/127", "198.18.0.0/15"}) EXPECT_FALSE(FakeIpPool::create("", range)) << range;
}

TEST(FakeIp, RestoreSkipsEntriesThatDoNotFit) {
  auto pool = FakeIpPool::create("10.0.0.0/24", "fd00::/64", 4);
  ASSERT_TRUE(pool);
  (*pool)->restore({
      {"kept.example", ip("10.0.0.3")},
      {"outside.example", ip("10.0.1.3")},  // outside the range
      {"network.example", ip("10.0.0.0")},  // the network's own address
      {"past.example", ip("10.0.0.9")},     // past the capacity
      {"again.example", ip("10.0.0.3")},    // address taken
      {"KEPT.example", ip("10.0.0.4")},     // domain taken
      {"six.example", ip("fd00::2")},
  });
  EXPECT_EQ((*pool)->entries(),
            (std::vector<FakeIpEntry>{{"kept.example", ip("10.0.0.3")}, {"six.example", ip("fd00::2")}}));
  // New domains continue after the highest restored address.
  EXPECT_EQ((*pool)->address_for("new.example", false)->address, ip("10.0.0.4"));
}

DnsConfig fake_config() {
  DnsConfig c;
  c.servers.push_back({"fake", ServerType::kFakeIp, "198.18.0.0/15", "fc00::/18"});
  c.final_server = "fake";
  return c;
}

Bytes query(std::uint16_t id, const std::string& name, std::uint16_t type) {
  Message q;
  q.id = id;
  q.flags = 0x0100;
  q.questions.push_back({name, type, kClassIn});
  return *encode(q);
}

Message ask(Resolver& r, const std::string& name, std::uint16_t type) {
  auto out = parse(r.answer(query(7, name, type)));
  EXPECT_TRUE(out);
  return out ? *out : Message{};
}

IpAddress answer_address(const Message& m) {
  EXPECT_EQ(m.answers.size(), 1u);
  if (m.answers.empty()) return {};
  const auto& d = m.answers[0].data;
  if (d.size() == 4) return boost::asio::ip::address_v4({d[0], d[1], d[2], d[3]});
  std::array<std::uint8_t, 16> b{};
  std::copy(d.begin(), d.end(), b.begin());
  return boost::asio::ip::address_v6(b);
}

// The map lives in the engine's cache file: a new resolver over a new
// CacheFile object reading the same file (a restart) gives every domain its
// old address, and the reverse lookup works at once.
TEST(FakeIp, StoredMapSurvivesARestart) {
  testing::TempDir dir;
  const std::string path = dir.file("state/cache.db");
  std::map<std::string, IpAddress> before;
  {
    CacheFile file(path);
    ASSERT_TRUE(file.open());
    ASSERT_TRUE(file.set_selected("select", "node-1"));
    auto r = Resolver::create(fake_config(), {.cache_file = &file, .store_fakeip = true});
    ASSERT_TRUE(r);
    for (const char* d : {"one.example", "two.example", "three.example"})
      before[d] = answer_address(ask(**r, d, kTypeA));
    before["six.example"] = answer_address(ask(**r, "six.example", kTypeAaaa));
  }
  CacheFile file(path);
  ASSERT_TRUE(file.open());
  EXPECT_EQ(file.selected("select"), "node-1");  // the other contents stay
  auto r = Resolver::create(fake_config(), {.cache_file = &file, .store_fakeip = true});
  ASSERT_TRUE(r);
  for (const auto& [domain, address] : before) EXPECT_EQ((*r)->domain_of(address), domain) << domain;
  EXPECT_EQ(answer_address(ask(**r, "two.example", kTypeA)), before["two.example"]);
  // A domain new after the restart does not take an address already held.
  auto fresh = answer_address(ask(**r, "four.example", kTypeA));
  for (const auto& [domain, address] : before) EXPECT_NE(fresh, address) << domain;
}

TEST(FakeIp, WithoutStoreFakeipNothingIsWritten) {
  testing::TempDir dir;
  const std::string path = dir.file("cache.db");
  IpAddress first;
  {
    CacheFile file(path);
    ASSERT_TRUE(file.open());
    auto r = Resolver::create(fake_config(), {.cache_file = &file, .store_fakeip = false});
    ASSERT_TRUE(r);
    first = answer_address(ask(**r, "one.example", kTypeA));
  }
  CacheFile file(path);
  ASSERT_TRUE(file.open());
  EXPECT_TRUE(file.fakeip().empty());
  auto r = Resolver::create(fake_config(), {.cache_file = &file, .store_fakeip = true});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->domain_of(first), std::nullopt);
}

TEST(FakeIp, CacheFileTextOfOtherShapesGivesNoEntries) {
  struct Case {
    const char* text;
    std::size_t want;
  };
  const Case cases[] = {
      {R"({"fakeip": [["a.example", "198.18.0.1"], ["b.example", "fc00::1"]]})", 2},
      {R"({"fakeip": [["a.example", 1], ["b.example"], "c", ["d.example", "198.18.0.4"]]})", 1},
      {R"({"fakeip": {"a.example": "198.18.0.1"}})", 0},
      {R"([1, 2])", 0},
      {"not json", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cache_fakeip(c.text).size(), c.want) << c.text;
}

}  // namespace
}  // namespace tavik::engine::dns
