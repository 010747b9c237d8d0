// Which rules of "ip -j rule show" a stale-setup clean-up deletes.

#include <gtest/gtest.h>

#include "platform/tun/tun.h"

namespace tavik::tun {
namespace {

using Args = std::vector<std::string>;

const Args kDelRule4 = {"ip", "-4", "rule", "del", "not", "fwmark", "0x2d2a", "table", "2022", "priority", "9000"};
const Args kDelFence4 = {"ip", "-4", "rule", "del", "not", "fwmark", "0x2d2a", "unreachable", "priority", "9001"};
const Args kDelRule6 = {"ip", "-6", "rule", "del", "not", "fwmark", "0x2d2a", "table", "2022", "priority", "9000"};

TEST(StaleRules, OnlyOurRulesAreDeleted) {
  const std::string local = R"({"priority":0,"src":"all","table":"local"})";
  const std::string main = R"({"priority":32766,"src":"all","table":"main"})";
  const std::string ours = R"({"priority":9000,"not":null,"src":"all","fwmark":"0x2d2a","table":"2022"})";
  const std::string fence = R"({"priority":9001,"not":null,"src":"all","fwmark":"0x2d2a","action":"unreachable"})";
  struct Case {
    const char* what;
    std::string json;
    bool ipv6;
    std::vector<Args> want;
  };
  const Case cases[] = {
      {"none of ours", "[" + local + "," + main + "]", false, {}},
      {"rule and fence", "[" + local + "," + ours + "," + fence + "," + main + "]", false, {kDelRule4, kDelFence4}},
      {"IPv6 rule", "[" + ours + "]", true, {kDelRule6}},
      {"a rule left twice is deleted twice", "[" + ours + "," + ours + "]", false, {kDelRule4, kDelRule4}},
      {"another table at our priority",
       R"([{"priority":9000,"not":null,"src":"all","fwmark":"0x2d2a","table":"100"}])",
       false,
       {}},
      {"our table without the negation",
       R"([{"priority":9000,"src":"all","fwmark":"0x2d2a","table":"2022"}])",
       false,
       {}},
      {"another mark", R"([{"priority":9000,"not":null,"src":"all","fwmark":"0x1","table":"2022"}])", false, {}},
      {"our table at another priority",
       R"([{"priority":100,"not":null,"src":"all","fwmark":"0x2d2a","table":"2022"}])",
       false,
       {}},
      {"someone's unreachable rule at the fence's priority",
       R"([{"priority":9001,"src":"all","to":"10.0.0.0/8","action":"unreachable"}])",
       false,
       {}},
      {"a blackhole at the fence's priority",
       R"([{"priority":9001,"not":null,"src":"all","fwmark":"0x2d2a","action":"blackhole"}])",
       false,
       {}},
      {"empty list", "[]", false, {}},
  };
  for (const auto& c : cases) {
    auto got = stale_rule_deletes(c.json, c.ipv6);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(StaleRules, MalformedListsAreErrors) {
  for (const char* json : {"", "{", R"({"priority":9000})", "[1]", "[[]]"}) {
    auto got = stale_rule_deletes(json, false);
    ASSERT_FALSE(got) << json;
    EXPECT_TRUE(got.error().is(kTunError)) << json;
  }
}

}  // namespace
}  // namespace tavik::tun
