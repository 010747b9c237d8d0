#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "altls/pins/publicsuffix.h"

namespace tavik::altls::pins {
namespace {

const char* const kSmallList = R"(// A list in the published format.
// VERSION: 2026-07-25_14-20-03_UTC
// COMMIT: 0123

// ===BEGIN ICANN DOMAINS===
com
co.uk
uk
*.ck
!www.ck
  Net   trailing words are ignored
// VERSION: not-a-header-any-more
*.kawasaki.jp
!city.kawasaki.jp
)";

TEST(PublicSuffixList, ParsesRulesWildcardsExceptionsAndDate) {
  const auto rules = parse_public_suffix_list(kSmallList);
  EXPECT_EQ(rules.date, "2026-07-25_14-20-03_UTC");
  EXPECT_EQ(rules.rules, (std::set<std::string, std::less<>>{"com", "co.uk", "uk", "net"}));
  EXPECT_EQ(rules.wildcards, (std::set<std::string, std::less<>>{"ck", "kawasaki.jp"}));
  EXPECT_EQ(rules.exceptions, (std::set<std::string, std::less<>>{"www.ck", "city.kawasaki.jp"}));
}

TEST(PublicSuffixList, DateOnlyFromTheHeader) {
  EXPECT_EQ(parse_public_suffix_list("com\n// VERSION: late\n").date, "undated");
  EXPECT_EQ(parse_public_suffix_list("").date, "undated");
  EXPECT_EQ(parse_public_suffix_list("// just a comment\n\n//VERSION: no blank\ncom\n").date, "undated");
  EXPECT_EQ(parse_public_suffix_list("// VERSION:   spaced   \r\ncom\n").date, "spaced");
}

TEST(PublicSuffixCollision, ShortestPublicSuffixOfASmallList) {
  const auto rules = parse_public_suffix_list(kSmallList);
  struct Case {
    std::string name;
    std::string suffix;  // empty: no collision
  };
  const std::vector<Case> cases = {
      {"www.example.com", "com"},
      {"com", "com"},
      {"  WWW.Example.COM. ", "com"},
      {"..example.com..", "com"},
      {"shop.example.co.uk", "uk"},
      {"x.foo.ck", "foo.ck"},  // wildcard: any label under ck
      {"foo.ck", "foo.ck"},
      {"www.ck", ""},  // the exception
      {"a.www.ck", ""},
      {"ck", ""},  // a wildcard does not make the parent itself a suffix
      {"b.c.kawasaki.jp", "c.kawasaki.jp"},
      {"a.city.kawasaki.jp", ""},
      {"site.zarn", ""},
      {"zarn", ""},
      {"", ""},
      {"...", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [suffix, found] = PublicSuffixCollision(rules, c.name);
    EXPECT_EQ(found, !c.suffix.empty());
    EXPECT_EQ(suffix, c.suffix);
  }
}

TEST(PublicSuffixCollision, EmptyWildcardCatchesEveryTopLevelName) {
  const auto rules = parse_public_suffix_list("*.\n");
  EXPECT_TRUE(rules.is_public_suffix("anything"));
  EXPECT_FALSE(rules.is_public_suffix("two.labels"));
}

TEST(CompiledList, IsTheDebianListByteForByte) {
  std::ifstream in(TAVIK_PUBLIC_SUFFIX_LIST, std::ios::binary);
  ASSERT_TRUE(in) << TAVIK_PUBLIC_SUFFIX_LIST;
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(public_suffix_list_text(), file.str());
  EXPECT_EQ(public_suffix_rules().date, parse_public_suffix_list(file.str()).date);
}

TEST(CompiledList, TellsServiceNamesFromOrdinaryOnes) {
  struct Case {
    std::string name;
    std::string suffix;
  };
  const std::vector<Case> cases = {
      {"www.example.com", "com"},
      {"news.bbc.co.uk", "uk"},
      {"a.b.github.io", "io"},
      {"anything.foo.ck", "foo.ck"},
      {"www.ck", ""},
      {"site.zarn", ""},
      {"deep.site.tavik", ""},
      {"rt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [suffix, found] = PublicSuffixCollision(c.name);
    EXPECT_EQ(found, !c.suffix.empty());
    EXPECT_EQ(suffix, c.suffix);
  }
  // The private section is part of the rules too.
  EXPECT_TRUE(public_suffix_rules().is_public_suffix("github.io"));
  EXPECT_GT(public_suffix_rules().rules.size(), 5000u);
}

}  // namespace
}  // namespace tavik::altls::pins
