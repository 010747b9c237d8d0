#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/dns/message.h"

namespace tavik::engine::dns {
namespace {

Bytes hex_bytes(std::string_view hex) {
  Bytes out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// An answer as a server writes it: the question's name, then an answer whose
// owner is a pointer to it, a CNAME whose target points into the first
// name, and an A record for that target.
//   header   id 0x1234, QR RD RA, 1 question, 2 answers
//   question www.example.com A IN            (offset 12)
//   answer   ptr->12 CNAME IN ttl 300 -> "cdn" + ptr->16 (example.com)
//   answer   ptr->45 (cdn.example.com) A IN ttl 60 192.0.2.7
const char* kCompressedAnswer =
    "1234 8180 0001 0002 0000 0000"
    "03777777 076578616d706c65 03636f6d 00 0001 0001"
    "c00c 0005 0001 0000012c 0006 0363646e c010"
    "c02d 0001 0001 0000003c 0004 c0000207";

TEST(DnsMessage, ReadsCompressedNamesAndExpandsThemInRecordData) {
  auto m = parse(hex_bytes(kCompressedAnswer));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->id, 0x1234);
  EXPECT_TRUE(m->response());
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0], (Question{"www.example.com", kTypeA, kClassIn}));
  ASSERT_EQ(m->answers.size(), 2u);
  EXPECT_EQ(m->answers[0].name, "www.example.com");
  EXPECT_EQ(m->answers[0].ttl, 300u);
  // The CNAME's target is stored whole, with no pointer left in it.
  EXPECT_EQ(m->answers[0].data, hex_bytes("0363646e 076578616d706c65 03636f6d 00"));
  EXPECT_EQ(m->answers[1].name, "cdn.example.com");
  EXPECT_EQ(m->answers[1].data, (Bytes{192, 0, 2, 7}));

  // Written out (without compression) and read again, it is the same message.
  auto wire = encode(*m);
  ASSERT_TRUE(wire);
  auto again = parse(*wire);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *m);
}

TEST(DnsMessage, RefusesMalformedMessages) {
  struct Case {
    const char* what;
    std::string hex;
  };
  const std::string header1q = "0001 0100 0001 0000 0000 0000";
  // Five labels of 63 octets: 320 octets on the wire.
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += "3f" + std::string(126, '6');
  const Case cases[] = {
      {"shorter than a header", "0001 0100 0001"},
      {"pointer to itself", header1q + "c00c 0001 0001"},
      {"pointer forwards", header1q + "c00e 0001 0001 00"},
      {"two pointers in a loop", "0001 0100 0002 0000 0000 0000 01 61 c012 0001 0001 c00c 0001 0001"},
      {"pointer past the message", header1q + "3fff 0001 0001"},
      {"pointer cut in half", header1q + "c0"},
      {"label past the end", header1q + "05 6162"},
      {"name without its end", header1q + "03 616263"},
      {"reserved label type", header1q + "40 0001 0001"},
      {"question cut short", header1q + "00 0001"},
      {"huge question count", "0001 0100 ffff 0000 0000 0000 00 0001 0001"},
      {"huge answer count", "0001 8180 0000 ffff 0000 0000"},
      {"record data past the end", "0001 8180 0000 0001 0000 0000 00 0001 0001 00000000 0004 c000"},
      {"A record of three bytes", "0001 8180 0000 0001 0000 0000 00 0001 0001 00000000 0003 c00002"},
      {"AAAA record of four bytes", "0001 8180 0000 0001 0000 0000 00 001c 0001 00000000 0004 c0000201"},
      {"CNAME whose name overruns its data", "0001 8180 0000 0001 0000 0000 00 0005 0001 00000000 0002 0361 62 00"},
      {"bytes after the last record", header1q + "00 0001 0001 ff"},
      {"label with a dot", header1q + "03 612e62 00 0001 0001"},
      {"name over 255 octets", header1q + long_name + "00 0001 0001"},
  };
  for (const auto& c : cases) {
    auto m = parse(hex_bytes(c.hex));
    ASSERT_FALSE(m) << c.what;
    EXPECT_TRUE(m.error().is(kMalformed)) << c.what;
  }
}

TEST(DnsMessage, EncoderRefusesNamesItCannotWrite) {
  struct Case {
    const char* what;
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"root", "", true},
      {"ordinary", "a.example.org", true},
      {"63-octet label", std::string(63, 'a') + ".org", true},
      {"64-octet label", std::string(64, 'a') + ".org", false},
      {"empty label", "a..org", false},
      {"final dot", "a.org.", false},
      {"over 255 octets",
       std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd'),
       false},
  };
  for (const auto& c : cases) {
    Message m;
    m.questions.push_back({c.name, kTypeA, kClassIn});
    auto wire = encode(m);
    EXPECT_EQ(wire.has_value(), c.ok) << c.what;
    if (wire) {
      auto back = parse(*wire);
      ASSERT_TRUE(back) << c.what;
      EXPECT_EQ(back->questions[0].name, c.name) << c.what;
    }
  }
}

TEST(DnsMessage, OtherTypesPassThroughAndRepliesKeepTheQuery) {
  Message q;
  q.id = 0xbeef;
  q.flags = 0x0100;  // RD
  q.questions.push_back({"Example.COM", kTypeHttps, kClassIn});
  Message r = reply_to(q, kRcodeNxDomain);
  EXPECT_EQ(r.id, 0xbeef);
  EXPECT_TRUE(r.response());
  EXPECT_TRUE(r.recursion_desired());
  EXPECT_EQ(r.rcode(), kRcodeNxDomain);
  EXPECT_EQ(r.questions, q.questions);
  // An HTTPS record's data holds a target name, uncompressed by rule, and
  // passes through as it came.
  Record https{"example.com", kTypeHttps, kClassIn, 30, hex_bytes("0001 00 0001 0003 026832")};
  r.answers.push_back(https);
  auto wire = encode(r);
  ASSERT_TRUE(wire);
  auto back = parse(*wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->answers.at(0), https);
}

TEST(DnsMessage, NamesOfTypesAndRcodes) {
  EXPECT_EQ(type_from_name("aaaa"), kTypeAaaa);
  EXPECT_EQ(type_from_name("HTTPS"), kTypeHttps);
  EXPECT_EQ(type_from_name("TYPE99"), 99);
  EXPECT_EQ(type_from_name("TYPE0"), 0);
  EXPECT_EQ(type_from_name("TYPE70000"), 0);
  EXPECT_EQ(type_from_name("NOPE"), 0);
  EXPECT_EQ(rcode_from_name("notimp"), kRcodeNotImp);
  EXPECT_EQ(rcode_from_name("NXDOMAIN"), kRcodeNxDomain);
  EXPECT_EQ(rcode_from_name("BOGUS"), -1);
  EXPECT_EQ(normal_name("WWW.Example.Org."), "www.example.org");
}

}  // namespace
}  // namespace tavik::engine::dns
