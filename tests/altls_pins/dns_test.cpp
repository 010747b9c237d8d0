#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "altls/pins/dns.h"
#include "altls/pins/errors.h"
#include "altls/pins/resolver.h"
#include "dns_wire.h"

namespace tavik::altls::pins {
namespace {

using testwire::hex_of;
using testwire::tlsa;
using testwire::Wire;

const std::string kQname = "_443._tcp.site.zarn.";
const std::string kNoPinText = "this zarn name has published no TLS key fingerprint";
constexpr int kQnameOffset = 12;

TEST(DnsQuery, IsOneQuestionWithRecursionDesired) {
  auto q = build_dns_query(kQname, kTypeTLSA);
  ASSERT_TRUE(q.has_value());
  Wire want;
  want.u16(0).u16(0x0100).u16(1).u16(0).u16(0).u16(0).question(kQname, 52);
  EXPECT_EQ(*q, want.b);

  auto a = build_dns_query("site.zarn.", kTypeA);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size(), 12u + 11u + 4u);
  EXPECT_EQ((*a)[a->size() - 3], 1);  // type A
}

TEST(DnsQuery, RefusesNamesThatDoNotFit) {
  const std::string label63(63, 'a');
  const std::vector<std::pair<std::string, bool>> cases = {
      {label63 + ".zarn.", true},
      {label63 + "a.zarn.", false},
      {"a..zarn.", false},
      {".zarn.", false},
      {"site.zarn", false},
      {"", false},
      {".", true},
      // 4 labels of 63 bytes: 4 * 64 + 1 = 257 bytes on the wire.
      {label63 + "." + label63 + "." + label63 + "." + label63 + ".", false},
      // 3 of 63 and one of 61: exactly 255.
      {label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b') + ".", true},
  };
  for (const auto& [name, ok] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(build_dns_query(name, kTypeA).has_value(), ok);
  }
}

TEST(DnsName, FollowsBackwardPointersAndStopsLoops) {
  struct Case {
    std::string what;
    Wire wire;
    std::size_t start;
    std::string name;  // empty: must fail
    std::size_t end = 0;
  };
  std::vector<Case> cases;
  {
    Wire w;
    w.name("example.com");  // offset 0..12
    w.name("www", false).ptr(0);
    cases.push_back({"pointer to an earlier name", w, 13, "www.example.com.", 13 + 4 + 2});
  }
  {
    Wire w;
    w.name("example.com");
    w.ptr(0);
    cases.push_back({"a bare pointer", w, 13, "example.com.", 15});
  }
  {
    Wire w;
    w.u8(0);
    cases.push_back({"the root", w, 0, ".", 1});
  }
  {
    Wire w;
    w.name("ab", false).ptr(0);  // points at its own start
    cases.push_back({"pointer to itself", w, 0, ""});
  }
  {
    Wire w;
    w.ptr(2).ptr(0);  // 2 -> 0 -> 2 ...
    cases.push_back({"two pointers at each other", w, 2, ""});
  }
  {
    Wire w;
    w.ptr(4).u16(0).name("x");
    cases.push_back({"pointer forwards", w, 0, ""});
  }
  {
    Wire w;
    w.u8(0xc0);
    cases.push_back({"pointer cut in half", w, 0, ""});
  }
  {
    Wire w;
    w.u8(5).u8('a').u8('b');
    cases.push_back({"label runs past the end", w, 0, ""});
  }
  {
    Wire w;
    w.u8(3).u8('a').u8('b').u8('c');
    cases.push_back({"no root label", w, 0, ""});
  }
  {
    Wire w;
    w.u8(0x41).u8('a').u8(0);
    cases.push_back({"extended label type", w, 0, ""});
  }
  {
    Wire w;
    w.u8(0x81).u8('a').u8(0);
    cases.push_back({"reserved label type", w, 0, ""});
  }
  {
    Wire w;
    const std::string label(63, 'x');
    w.name(label + "." + label + "." + label + "." + label);
    cases.push_back({"longer than 255 bytes", w, 0, ""});
  }
  {
    // A long name built from short pieces through pointers: each piece adds
    // 60 bytes and points back at the previous one.
    Wire w;
    const std::string label(59, 'y');
    w.name(label);
    std::size_t prev = 0;
    for (int i = 0; i < 5; ++i) {
      const std::size_t here = w.b.size();
      w.name(label, false).ptr(static_cast<int>(prev));
      prev = here;
    }
    cases.push_back({"pointers build more than 255 bytes", w, prev, ""});
  }
  {
    Wire w;
    w.u8(4).raw({'a', '.', '\\', 0x01}).u8(0);
    cases.push_back({"odd bytes escaped", w, 0, "a\\.\\\\\\001.", 6});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t offset = c.start;
    auto got = read_dns_name(c.wire.b, offset);
    if (c.name.empty()) {
      EXPECT_FALSE(got.has_value());
      EXPECT_EQ(offset, c.start);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.name);
      EXPECT_EQ(offset, c.end);
    }
  }
}

TEST(TlsaAnswer, YieldsTheUsablePinsWithTheSmallestTtl) {
  struct Case {
    std::string what;
    Wire wire;
    std::vector<std::string> digests;
    std::chrono::seconds ttl;
  };
  std::vector<Case> cases;
  {
    Wire w;
    w.header(0, 1, 2).question(kQname, 52);
    w.record(kQname, 52, 600, tlsa(3, 0, 1, 0x11)).record(kQname, 52, 120, tlsa(3, 1, 1, 0x22));
    cases.push_back({"selector 0 dropped, ttl the smaller", w, {hex_of(0x22)}, std::chrono::seconds(120)});
  }
  {
    Wire w;
    w.header(0, 1, 2).question(kQname, 52);
    w.ptr(kQnameOffset).rest(52, 1, 90, tlsa(3, 1, 1, 0xab));
    w.record("_443._TCP.Site.Zarn.", 52, 300, tlsa(3, 1, 1, 0xcd));
    cases.push_back({"compressed and mixed-case owners", w, {hex_of(0xab), hex_of(0xcd)}, std::chrono::seconds(90)});
  }
  {
    Wire w;
    w.header(0, 1, 2).question(kQname, 52);
    w.record("_443._tcp.other.zarn.", 52, 60, tlsa(3, 1, 1, 0x33));
    w.record(kQname, 5, 60, {1, 'x', 0});
    cases.push_back({"another owner and another type", w, {}, std::chrono::seconds(0)});
  }
  {
    Wire w;
    w.header(0, 1, 3).question(kQname, 52);
    w.name(kQname).rest(52, 3, 60, tlsa(3, 1, 1, 0x44));  // class CH
    w.record(kQname, 52, 30, {3, 1, 1});                  // no digest: ignored
    w.record(kQname, 52, 40, tlsa(3, 1, 1, 0x55, 31));    // 31 bytes: dropped by the set
    cases.push_back({"other class, short data, short digest", w, {}, std::chrono::seconds(30)});
  }
  {
    Wire w;
    w.header(0, 0, 1);
    w.record(kQname, 52, 77, tlsa(3, 1, 1, 0x66));
    cases.push_back({"no question section", w, {hex_of(0x66)}, std::chrono::seconds(77)});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = pins_from_answer(c.wire.b, kQname);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Digests, c.digests);
    EXPECT_EQ(got->ttl, c.ttl);
  }
}

struct BadAnswer {
  std::string what;
  Wire wire;
  std::string prefix;  // the message begins with it
  base::ErrorKind kind;
};

std::vector<BadAnswer> bad_tlsa_answers() {
  std::vector<BadAnswer> cases;
  const std::string answer = kNoPinText + ": malformed answer section: ";
  {
    Wire w;
    w.u16(0).u16(0x8180).u16(1);
    cases.push_back({"shorter than a header", w, kNoPinText + ": malformed DNS answer: ", ErrNoPin});
  }
  {
    Wire w;
    w.u16(0).u16(0x0100).u16(0).u16(0).u16(0).u16(0);
    cases.push_back({"a query, not an answer", w, kNoPinText + ": malformed DNS answer: ", ErrNoPin});
  }
  {
    Wire w;
    w.header(0, 1, 1, 0x0200).question(kQname, 52).record(kQname, 52, 60, tlsa(3, 1, 1, 1));
    cases.push_back({"marked truncated", w, kNoPinText + ": malformed DNS answer: ", ErrNoPin});
  }
  {
    Wire w;
    w.header(2, 1, 0).question(kQname, 52);
    cases.push_back({"server failure", w, kNoPinText + ": the resolver answered SERVFAIL", ErrNoPin});
  }
  {
    Wire w;
    w.header(5, 0, 0);
    cases.push_back({"refused", w, kNoPinText + ": the resolver answered REFUSED", ErrNoPin});
  }
  {
    Wire w;
    w.header(3, 1, 0).question(kQname, 52);
    cases.push_back({"name error", w, "this name did not resolve in the zarn namespace", ErrNameUnknown});
  }
  {
    Wire w;
    w.header(0, 1, 0).name(kQname).u16(52);
    cases.push_back({"question cut short", w, kNoPinText + ": malformed question section: ", ErrNoPin});
  }
  {
    Wire w;
    w.header(0, 2, 0).question(kQname, 52);
    cases.push_back({"fewer questions than counted", w, kNoPinText + ": malformed question section: ", ErrNoPin});
  }
  {
    Wire w;
    w.header(0, 1, 0).u8(0xc0).u8(12).u16(52).u16(1);  // the question points at itself
    cases.push_back({"question name loops", w, kNoPinText + ": malformed question section: ", ErrNoPin});
  }
  {
    Wire w;
    w.header(0, 1, 2).question(kQname, 52).record(kQname, 52, 60, tlsa(3, 1, 1, 1));
    cases.push_back({"fewer answers than counted", w, answer, ErrNoPin});
  }
  {
    Wire w;
    w.header(0, 1, 1).question(kQname, 52).name(kQname).u16(52).u16(1);
    cases.push_back({"record header cut short", w, answer, ErrNoPin});
  }
  {
    Wire w;
    w.header(0, 1, 1).question(kQname, 52);
    const int here = static_cast<int>(w.b.size());
    w.name("x", false).ptr(here).rest(52, 1, 60, tlsa(3, 1, 1, 1));
    cases.push_back({"owner name loops", w, answer, ErrNoPin});
  }
  {
    Wire w;
    w.header(0, 1, 1).question(kQname, 52).name(kQname).u16(52).u16(1).u32(60).u16(0xffff).raw(tlsa(3, 1, 1, 1));
    cases.push_back({"TLSA data length past the end", w, kNoPinText + ": malformed TLSA record: ", ErrNoPin});
  }
  {
    Wire w;
    w.header(0, 1, 2).question(kQname, 52);
    w.name("other.zarn.").u16(1).u16(1).u32(60).u16(0x4000).u8(1);
    cases.push_back({"skipped record's length past the end", w, answer, ErrNoPin});
  }
  {
    Wire w;
    w.header(0, 1, 2).question(kQname, 52).name(kQname).u16(52).u16(1).u32(60).u16(0x8000);
    cases.push_back({"no data at all after a huge length", w, kNoPinText + ": malformed TLSA record: ", ErrNoPin});
  }
  return cases;
}

TEST(TlsaAnswer, BadAnswersGiveTheirErrors) {
  for (auto& c : bad_tlsa_answers()) {
    SCOPED_TRACE(c.what);
    auto got = pins_from_answer(c.wire.b, kQname);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with(c.prefix)) << got.error().message();
    EXPECT_TRUE(got.error().is(c.kind)) << got.error().message();
  }
  // A name error is the kind's own error, nothing added.
  Wire nx;
  nx.header(3, 0, 0);
  EXPECT_EQ(pins_from_answer(nx.b, kQname).error(), error(ErrNameUnknown));
}

TEST(AAnswer, TakesTheFirstAddressRecord) {
  const std::string site = "site.zarn";
  const std::string unreachable = "the site did not answer";
  const std::string down = "the zarn resolver did not answer";
  struct Case {
    std::string what;
    Wire wire;
    std::string addr;    // when it succeeds
    std::string prefix;  // else
    base::ErrorKind kind = base::kNoKind;
  };
  std::vector<Case> cases;
  {
    Wire w;
    w.header(0, 1, 3).question("site.zarn.", 1);
    w.record("site.zarn.", 5, 60, Wire().name("host.zarn").b);
    w.record("host.zarn.", 1, 60, {10, 1, 2, 3});
    w.record("site.zarn.", 1, 60, {10, 9, 9, 9});
    cases.push_back({"after a CNAME, whatever its owner", w, "10.1.2.3:443", ""});
  }
  {
    Wire w;
    w.header(0, 1, 1).question("site.zarn.", 1).record("site.zarn.", 1, 60, {10, 1, 2, 3, 4});
    cases.push_back({"five-byte address", w, "", down + ": malformed A record: ", ErrResolverDown});
  }
  {
    Wire w;
    w.header(0, 1, 1).question("site.zarn.", 1).name("site.zarn.").u16(1).u16(1).u32(60).u16(4).u8(10);
    cases.push_back({"address cut short", w, "", down + ": malformed A record: ", ErrResolverDown});
  }
  {
    Wire w;
    w.header(0, 1, 1).question("site.zarn.", 1).record("site.zarn.", 52, 60, tlsa(3, 1, 1, 1));
    cases.push_back({"no address record", w, "", unreachable + ": site.zarn has no address", ErrUnreachable});
  }
  {
    Wire w;
    w.header(3, 1, 0).question("site.zarn.", 1);
    cases.push_back(
        {"name error", w, "", unreachable + ": the resolver answered NXDOMAIN for site.zarn", ErrUnreachable});
  }
  {
    Wire w;
    w.header(0, 0, 0, 0x0200);
    cases.push_back({"truncated", w, "", down + ": malformed DNS answer: ", ErrResolverDown});
  }
  {
    Wire w;
    w.header(0, 1, 0).u8(9).u8('a');
    cases.push_back({"broken question", w, "", down + ": malformed question section: ", ErrResolverDown});
  }
  {
    Wire w;
    w.header(0, 1, 1).question("site.zarn.", 1).ptr(200);
    cases.push_back({"broken record", w, "", down + ": malformed answer section: ", ErrResolverDown});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = addr_from_answer(c.wire.b, site);
    if (!c.addr.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.addr);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().message().starts_with(c.prefix)) << got.error().message();
      EXPECT_TRUE(got.error().is(c.kind));
    }
  }
}

}  // namespace
}  // namespace tavik::altls::pins
