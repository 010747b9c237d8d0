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

TEST(Idna, UnicodeLabelsTakeTheirPunycodeForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"b\u00fccher", "xn--bcher-kva"},      // RFC 3492 style example
      {"\u0440\u0444", "xn--p1ai"},          // the Russian country code
      {"\u516c\u53f8.cn", "xn--55qx5d.cn"},  // a Chinese second level
      {"\u4e2d\u56fd", "xn--fiqs8s"},
      {"www.example.com", "www.example.com"},
      {"caf\u00e9.fr", "xn--caf-dma.fr"},
      {"\xff\xfe.com", "\xff\xfe.com"},  // not UTF-8: unchanged
      {"a\xc3", "a\xc3"},                // cut sequence
      {"\xc0\xaf", "\xc0\xaf"},          // overlong form
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(idna_to_ascii(in), want) << want;
}

TEST(PublicSuffixList, StoresUnicodeEntriesInBothForms) {
  const auto rules = parse_public_suffix_list("\u0440\u0444\n*.\u4e2d\u56fd\n!\u00fc.\u4e2d\u56fd\n");
  EXPECT_TRUE(rules.rules.contains("xn--p1ai"));
  EXPECT_TRUE(rules.rules.contains("\u0440\u0444"));
  EXPECT_TRUE(rules.wildcards.contains("xn--fiqs8s"));
  EXPECT_TRUE(rules.exceptions.contains("xn--tda.xn--fiqs8s"));
  EXPECT_EQ(PublicSuffixCollision(rules, "shop.example.xn--p1ai").first, "xn--p1ai");
  EXPECT_EQ(PublicSuffixCollision(rules, "a.b.xn--fiqs8s").first, "b.xn--fiqs8s");
  EXPECT_FALSE(PublicSuffixCollision(rules, "xn--tda.xn--fiqs8s").second);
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
      {"shop.example.xn--p1ai", "xn--p1ai"},  // listed in Unicode, asked in ASCII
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
