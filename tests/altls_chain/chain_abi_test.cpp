// The registry chain's wire form without a chain: the call encoding (also
// against ethers' ABI coder), the answer decoder on hostile answers, the
// JSON-RPC reply and the record texts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "altls/pins/chain_abi.h"
#include "altls/pins/chain_records.h"
#include "altls/pins/errors.h"
#include "base/hex.h"
#include "chain_peer.h"

namespace tavik::altls::pins {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

Bytes word(std::uint64_t v) {
  Bytes w(32, 0);
  for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return w;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes padded(std::string_view s) {
  Bytes b = text(s);
  b.resize((b.size() + 31) / 32 * 32, 0);
  return b;
}

std::string hex_of(const Bytes& b) { return base::hex_encode(b); }

TEST(ChainCallEncoding, LaysOutSelectorOffsetsLengthsAndPadding) {
  // "ab" takes one padded word, so the type's offset is 96 + 32.
  const Bytes want =
      cat({{0x90, 0x61, 0xb9, 0x23}, word(64), word(128), word(2), padded("ab"), word(4), padded("TLSA")});
  EXPECT_EQ(hex_of(encodeResolveCall("ab", "TLSA")), hex_of(want));
  // Empty strings carry a length word and no data.
  EXPECT_EQ(hex_of(encodeResolveCall("", "")),
            hex_of(cat({{0x90, 0x61, 0xb9, 0x23}, word(64), word(96), word(0), word(0)})));
  // A 32-byte name fills one word exactly; 33 bytes take two.
  const std::string n32(32, 'x'), n33(33, 'y');
  EXPECT_EQ(encodeResolveCall(n32, "A").size(), 4 + 32 * 6u);
  const Bytes call33 = encodeResolveCall(n33, "A");
  EXPECT_EQ(hex_of(Bytes(call33.begin() + 36, call33.begin() + 68)), hex_of(word(96 + 64)));
}

TEST(ChainCallEncoding, NormalisesNameAndType) {
  EXPECT_EQ(encodeResolveCall("  _443._tcp.Shop.ZARN.. ", " tlsa\t"), encodeResolveCall("_443._tcp.shop.zarn", "TLSA"));
  EXPECT_NE(encodeResolveCall("a.zarn", "A"), encodeResolveCall("a.zarn", "CNAME"));
}

// ethers' ABI coder (an independent implementation) must give the same call
// data for the normalised texts, selector included.
TEST(ChainCallEncoding, MatchesAnIndependentAbiEncoder) {
  struct Case {
    std::string name, type, normal_name, normal_type;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"a", "A", "a", "A"},
      {"_443._tcp.Shop.Zarn.", "tlsa", "_443._tcp.shop.zarn", "TLSA"},
      {std::string(31, 'q'), "cname", std::string(31, 'q'), "CNAME"},
      {std::string(32, 'r'), "A", std::string(32, 'r'), "A"},
      {std::string(33, 's'), "A", std::string(33, 's'), "A"},
      {std::string(64, 't') + ".zarn", "TLSA", std::string(64, 't') + ".zarn", "TLSA"},
      {"caf\xc3\xa9.zarn", "A", "caf\xc3\xa9.zarn", "A"},
  };
  json requests = json::array();
  for (const auto& c : cases)
    requests.push_back({{"op", "encodeCall"}, {"name", c.normal_name}, {"type", c.normal_type}});
  const json answers = chaintest::ask_peer(requests);
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ("0x" + hex_of(encodeResolveCall(cases[i].name, cases[i].type)), answers[i]["hex"].get<std::string>())
        << "name " << cases[i].name;
}

// Answers that ethers encodes decode to their record data.
TEST(ChainAnswerDecoding, ReadsWhatAnIndependentEncoderWrites) {
  struct Case {
    std::string data;
    bool exists;
  };
  const std::vector<Case> cases = {{"300,3 1 1 " + std::string(64, 'a'), true},
                                   {"", true},
                                   {std::string(32, 'z'), true},
                                   {std::string(200, 'w'), true},
                                   {"60,192.0.2.1", false}};
  json requests = json::array();
  for (const auto& c : cases)
    requests.push_back({{"op", "encodeAnswer"},
                        {"data", c.data},
                        {"owner", "0x00000000000000000000000000000000000000aa"},
                        {"exists", c.exists}});
  const json answers = chaintest::ask_peer(requests);
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto bytes = base::hex_decode(answers[i]["hex"].get<std::string>().substr(2));
    ASSERT_TRUE(bytes);
    auto data = decode_resolve_answer(*bytes);
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_EQ(*data, cases[i].exists ? text(cases[i].data) : Bytes{}) << "case " << i;
  }
}

TEST(ChainAnswerDecoding, RefusesAnswersThatDoNotHoldTogether) {
  const Bytes yes = word(1);
  struct Case {
    const char* what;
    Bytes answer;
    std::string message;  // empty: decodes to `data`
    Bytes data;
  };
  const std::uint64_t huge = ~std::uint64_t{0};
  const std::vector<Case> cases = {
      {"empty", {}, "the answer is 0 bytes, too short for (bytes,address,bool)", {}},
      {"95 bytes", Bytes(95, 0), "the answer is 95 bytes, too short for (bytes,address,bool)", {}},
      {"false: no record, whatever the offset says", cat({word(huge), word(0), word(0)}), "", {}},
      {"bool word ending in 2", cat({word(96), word(0), word(2)}), "", {}},
      {"offset past the end", cat({word(97), word(0), yes, word(0)}), "the answer's data offset points outside it", {}},
      {"offset near 2^64", cat({word(huge), word(0), yes}), "the answer's data offset points outside it", {}},
      {"length larger than carried",
       cat({word(96), word(0), yes, word(5), text("abcd")}),
       "the answer declares 5 bytes of record data but carries 4",
       {}},
      {"length near 2^64",
       cat({word(96), word(0), yes, word(huge)}),
       "the answer declares 18446744073709551615 bytes of record data but carries 0",
       {}},
      {"data offset at the last word, length 0", cat({word(96), word(0), yes, word(0)}), "", {}},
      {"offset into the head: the bool word is the data", cat({word(32), word(3), yes}), "", Bytes(3, 0)},
      {"exact length without padding", cat({word(96), word(0), yes, word(3), text("abc")}), "", text("abc")},
      {"only the low 8 bytes of the offset count",
       cat({cat({Bytes(8, 0xff), Bytes(16, 0), Bytes{0, 0, 0, 0, 0, 0, 0, 96}}), word(0), yes, word(1), padded("x")}),
       "", text("x")},
  };
  for (const auto& c : cases) {
    auto got = decode_resolve_answer(c.answer);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message();
      EXPECT_EQ(*got, c.data) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(got.error().is(ErrChainUnsettled)) << c.what;
      EXPECT_EQ(got.error().message(), "could not establish what the chain says about this name: " + c.message)
          << c.what;
    }
  }
}

TEST(ChainRequest, BodyHasTheMembersInOrder) {
  EXPECT_EQ(eth_call_body("0x5FbDB2315678afecb367f032d93F642f64180aa3", Bytes{0x90, 0x61, 0xb9, 0x23}),
            R"({"jsonrpc":"2.0","id":1,"method":"eth_call","params":[{"data":"0x9061b923",)"
            R"("to":"0x5FbDB2315678afecb367f032d93F642f64180aa3"},"latest"]})");
}

TEST(ChainReply, ReadsResultsAndReportsErrors) {
  const std::string url = "http://127.0.0.1:1";
  struct Case {
    std::string body;
    std::string message;  // empty: the result is `bytes`
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"result":"0x0a0B"})", "", {0x0a, 0x0b}},
      {R"({"result":"ff"})", "", {0xff}},
      {R"({"result":"0x"})", "", {}},
      {R"({"id":1})", "", {}},
      {R"({"error":{"code":3,"message":"execution reverted: registry: lookup refused"}})",
       "rpc http://127.0.0.1:1: execution reverted: registry: lookup refused",
       {}},
      {R"({"result":"0x00","error":{"code":-32000}})", "rpc http://127.0.0.1:1: ", {}},
      {"<html>busy</html>", "rpc http://127.0.0.1:1: unreadable answer: not JSON", {}},
      {R"([1,2])", "rpc http://127.0.0.1:1: unreadable answer: not a JSON object", {}},
      {R"({"result":12})", "rpc http://127.0.0.1:1: unreadable answer: \"result\" is not a string", {}},
      {R"({"error":"down"})", "rpc http://127.0.0.1:1: unreadable answer: \"error\" is not an object", {}},
      {R"({"result":"0xabc"})", "rpc http://127.0.0.1:1: result is not hex: ", {}},
      {R"({"result":"0xzz"})", "rpc http://127.0.0.1:1: result is not hex: ", {}},
  };
  for (const auto& c : cases) {
    auto got = eth_call_result(url, c.body);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().message();
      EXPECT_EQ(*got, c.bytes) << c.body;
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_TRUE(got.error().message().starts_with(c.message)) << got.error().message();
    }
  }
}

TEST(ChainRecords, TTLFieldReadsAsSecondsWithUnitsAllowed) {
  const std::vector<std::pair<std::string, std::chrono::nanoseconds>> cases =
      {
          {"300", 300s}, {" 60 ", 60s}, {"1.5", 1500ms},       {".5", 500ms}, {"0", 0s},
          {"-5", -5s},   {"1m30", 90s}, {"1m", 1ms},           {"", 0s},      {"abc", 0s},
          {"1h", 0s},    {"5 0", 0s},   {"9999999999999", 0s},  // beyond 64-bit nanoseconds
      };
  for (const auto& [field, want] : cases) EXPECT_EQ(chain_record_ttl(field), want) << "field " << field;
}

TEST(ChainRecords, TLSADataBecomesAPinSet) {
  const std::string a(64, 'a'), b(64, 'B');
  PinSet set = decode_chain_tlsa("300,3 1 1 " + a + ", 3 1 1 " + b + ",3 0 1 " + a + ",junk");
  EXPECT_EQ(set.Digests, (std::vector<std::string>{a, std::string(64, 'b')}));
  EXPECT_EQ(set.ttl, 300s);
  EXPECT_TRUE(decode_chain_tlsa("").Empty());
  EXPECT_EQ(decode_chain_tlsa("").ttl, 0s);
  PinSet untimed = decode_chain_tlsa("soon,3 1 1 " + a);
  EXPECT_EQ(untimed.Digests.size(), 1u);
  EXPECT_EQ(untimed.ttl, 0s);
}

TEST(ChainRecords, ADataGivesTheFirstIPv4Address) {
  struct Case {
    std::string data, ip, error;
  };
  const std::vector<Case> cases = {
      {"300,192.0.2.7,192.0.2.8", "192.0.2.7", ""},
      {"300, 2001:db8::1 , ::ffff:10.1.2.3", "10.1.2.3", ""},
      {"300,not-an-ip,010.1.1.1,198.51.100.2", "198.51.100.2", ""},
      {"", "", "no address is published on the chain"},
      {"300", "", "the A record on the chain holds no usable IPv4 address"},
      {"300,2001:db8::1", "", "the A record on the chain holds no usable IPv4 address"},
  };
  for (const auto& c : cases) {
    auto got = decode_chain_a(c.data);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.data << ": " << got.error().message();
      EXPECT_EQ(got->ip, c.ip) << c.data;
    } else {
      ASSERT_FALSE(got) << c.data;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(ChainRecords, CNAMEDataGivesTheCanonicalTarget) {
  auto alias = decode_chain_cname("120, Shop.Zarn. ");
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->target, "shop.zarn");
  EXPECT_EQ(alias->ttl, 120s);
  EXPECT_FALSE(decode_chain_cname("120"));
  EXPECT_FALSE(decode_chain_cname("120, "));
  EXPECT_FALSE(decode_chain_cname(""));
}

}  // namespace
}  // namespace tavik::altls::pins
