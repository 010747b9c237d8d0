// Shadowsocks 2022 UDP packets: the wire construction checked with the
// primitives directly, round trips through a server-side cipher, every
// reason an answer is dropped, the replay window and server sessions.
#include "engine/proto/ss2022_udp.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/crypto/aead.h"
#include "engine/crypto/xchacha20.h"
#include "test_bytes.h"

namespace tavik::engine {
namespace {

using test::bytes_of;
using test::text_of;
using UBytes = std::vector<std::uint8_t>;

constexpr std::int64_t kUdpNow = 1'700'000'000;
const char* const kUdpMethods[] = {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
                                   "2022-blake3-chacha20-poly1305"};

// Counts up from a seed: reproducible session ids and nonces.
class CountingRandom final : public base::Random {
 public:
  explicit CountingRandom(std::uint8_t seed) : next_(seed) {}
  base::Status fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
    return base::ok();
  }

 private:
  std::uint8_t next_;
};

ss::Method udp_method(const char* name) {
  auto m = ss::find_method(name);
  EXPECT_TRUE(m.has_value()) << name;
  return *m;
}

UBytes udp_psk(const ss::Method& m, std::uint8_t seed = 1) {
  UBytes k(m.key_len);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + 5 * i);
  return k;
}

std::uint64_t be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// The plain separate header and body of a client packet, opened with the
// primitives rather than the code under test.
struct Opened {
  UBytes separate, body;
};
Opened open_by_hand(const ss::Method& m, const UBytes& psk, const UBytes& packet) {
  Opened o;
  if (m.aead == crypto::AeadKind::kChaCha20Poly1305) {
    UBytes plain;
    EXPECT_TRUE(crypto::xchacha20_poly1305_open(std::span<const std::uint8_t, 32>(psk.data(), 32),
                                                std::span<const std::uint8_t, 24>(packet.data(), 24), {},
                                                std::span(packet).subspan(24), plain)
                    .has_value());
    if (plain.size() < 16) return o;
    o.separate.assign(plain.begin(), plain.begin() + 16);
    o.body.assign(plain.begin() + 16, plain.end());
    return o;
  }
  o.separate.resize(16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_DecryptInit_ex(ctx, m.key_len == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr, psk.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, o.separate.data(), &n, packet.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  auto aead = crypto::Aead::create(m.aead, ss::session_subkey(m, psk, std::span(o.separate).first(8)));
  EXPECT_TRUE(aead.has_value());
  EXPECT_TRUE(
      aead->open(std::span<const std::uint8_t, 12>(o.separate.data() + 4, 12), std::span(packet).subspan(16), o.body)
          .has_value());
  return o;
}

TEST(Ss2022UdpWire, ClientPacketsFollowTheConstruction) {
  for (const char* name : kUdpMethods) {
    SCOPED_TRACE(name);
    auto m = udp_method(name);
    UBytes psk = udp_psk(m);
    CountingRandom random(0x10);
    auto session = ss::UdpClientSession::create(m, psk, random);
    ASSERT_TRUE(session.has_value());
    for (std::uint64_t id = 0; id < 3; ++id) {
      UBytes packet;
      std::size_t padding = id == 1 ? 5 : 0;
      ASSERT_TRUE(session->wrap(Target::from_host("127.0.0.1", 53), bytes_of("ping"), kUdpNow + 7, padding, packet)
                      .has_value());
      Opened o = open_by_hand(m, psk, packet);
      ASSERT_EQ(o.separate.size(), 16u);
      EXPECT_TRUE(std::equal(session->session_id().begin(), session->session_id().end(), o.separate.begin()));
      EXPECT_EQ(be64(o.separate.data() + 8), id);  // packet ids count from zero
      // type 0, timestamp, padding length, padding, 01 7f000001 0035, payload
      UBytes want = {0x00};
      for (int i = 0; i < 8; ++i) want.push_back(static_cast<std::uint8_t>((kUdpNow + 7) >> (56 - 8 * i)));
      want.push_back(0);
      want.push_back(static_cast<std::uint8_t>(padding));
      want.resize(want.size() + padding);
      for (auto b : test::from_hex("017f0000010035")) want.push_back(b);
      for (auto b : bytes_of("ping")) want.push_back(b);
      ASSERT_GE(o.body.size(), want.size());
      // Padding bytes are ours to choose: compare the rest.
      for (std::size_t i = 0; i < want.size(); ++i) {
        if (i >= 11 && i < 11 + padding) continue;
        EXPECT_EQ(o.body[i], want[i]) << "body byte " << i;
      }
      EXPECT_EQ(o.body.size(), want.size());
    }
  }
}

TEST(Ss2022UdpWire, SessionsTakeNewIds) {
  auto m = udp_method("2022-blake3-aes-256-gcm");
  auto a = ss::UdpClientSession::create(m, udp_psk(m), base::crypto_random());
  auto b = ss::UdpClientSession::create(m, udp_psk(m), base::crypto_random());
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->session_id(), b->session_id());
  // A 2022 cipher needs a 2022 method and a key of its length.
  CountingRandom random(1);
  EXPECT_FALSE(ss::UdpCipher::create(udp_method("2022-blake3-aes-128-gcm"), udp_psk(m), random).has_value());
  auto classic = ss::find_method("aes-256-gcm");
  ASSERT_TRUE(classic.has_value());
  EXPECT_FALSE(ss::UdpCipher::create(*classic, udp_psk(m), random).has_value());
}

// A server's view: opens client packets and seals answers.
struct UdpServerSide {
  ss::Method method;
  std::unique_ptr<CountingRandom> random;  // the cipher's nonces; kept where the cipher points
  ss::UdpCipher cipher;
  ss::UdpSessionId id{9, 9, 9, 9, 9, 9, 9, 9};
  std::uint64_t next_id = 0;

  UBytes answer(const ss::UdpSessionId& client, const Target& from, const std::string& payload,
                std::int64_t ts = kUdpNow, std::size_t padding = 0) {
    ss::UdpHeader h;
    h.session = id;
    h.packet_id = next_id++;
    h.type = ss::UdpPacketType::kServer;
    h.timestamp = ts;
    h.client_session = client;
    h.padding = padding;
    h.address = from;
    UBytes out;
    EXPECT_TRUE(cipher.seal(h, bytes_of(payload), out).has_value());
    return out;
  }
};

UdpServerSide server_for(const ss::Method& m, const UBytes& psk) {
  auto random = std::make_unique<CountingRandom>(0x90);
  auto c = ss::UdpCipher::create(m, psk, *random);
  EXPECT_TRUE(c.has_value());
  return UdpServerSide{m, std::move(random), std::move(*c)};
}

TEST(Ss2022UdpWire, RoundTripsThroughAServer) {
  struct Case {
    Target dest;
    std::string payload;
  } cases[] = {
      {Target::from_host("127.0.0.1", 9000), "hello"},
      {Target::domain("example.org", 443), ""},
      {Target::from_host("2001:db8::1", 53), std::string(1400, 'x')},
  };
  for (const char* name : kUdpMethods) {
    auto m = udp_method(name);
    UBytes psk = udp_psk(m);
    auto client = ss::UdpClientSession::create(m, psk, base::crypto_random());
    ASSERT_TRUE(client.has_value());
    auto server = server_for(m, psk);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + c.dest.to_string());
      UBytes packet;
      ASSERT_TRUE(client->wrap(c.dest, bytes_of(c.payload), kUdpNow, 3, packet).has_value());
      auto seen = server.cipher.open(packet);
      ASSERT_TRUE(seen.has_value()) << seen.error().message();
      EXPECT_EQ(seen->header.type, ss::UdpPacketType::kClient);
      EXPECT_EQ(seen->header.session, client->session_id());
      EXPECT_EQ(seen->header.timestamp, kUdpNow);
      EXPECT_EQ(seen->header.padding, 3u);
      EXPECT_EQ(seen->header.address, c.dest);
      EXPECT_EQ(text_of(seen->payload()), c.payload);

      auto back = client->unwrap(server.answer(client->session_id(), c.dest, c.payload + "!", kUdpNow, 4), kUdpNow);
      ASSERT_TRUE(back.has_value()) << back.error().message();
      EXPECT_EQ(back->header.address, c.dest);
      EXPECT_EQ(text_of(back->payload()), c.payload + "!");
    }
  }
}

TEST(Ss2022UdpWire, DropsEveryBadAnswerAndStillTakesGoodOnes) {
  const Target from = Target::from_host("127.0.0.1", 7);
  for (const char* name : kUdpMethods) {
    auto m = udp_method(name);
    UBytes psk = udp_psk(m);
    auto client = ss::UdpClientSession::create(m, psk, base::crypto_random());
    ASSERT_TRUE(client.has_value());
    auto server = server_for(m, psk);
    auto stranger = server_for(m, udp_psk(m, 77));
    const ss::UdpSessionId other_client{1, 2, 3, 4, 5, 6, 7, 8};
    UBytes replayed = server.answer(client->session_id(), from, "first");
    ASSERT_TRUE(client->unwrap(replayed, kUdpNow).has_value());

    UBytes client_type;  // a client packet reflected back
    {
      auto echo = ss::UdpClientSession::create(m, psk, base::crypto_random());
      ASSERT_TRUE(echo->wrap(from, bytes_of("x"), kUdpNow, 0, client_type).has_value());
    }
    UBytes flipped = server.answer(client->session_id(), from, "flip");
    flipped[flipped.size() / 2] ^= 0x40;
    struct Case {
      const char* name;
      UBytes packet;
    } cases[] = {
        {"replayed packet id", replayed},
        {"another client's session", server.answer(other_client, from, "x")},
        {"timestamp 31 s ahead", server.answer(client->session_id(), from, "x", kUdpNow + 31)},
        {"timestamp 31 s behind", server.answer(client->session_id(), from, "x", kUdpNow - 31)},
        {"most negative timestamp", server.answer(client->session_id(), from, "x", std::numeric_limits<std::int64_t>::min())},
        {"client packet type", client_type},
        {"wrong key", stranger.answer(client->session_id(), from, "x")},
        {"flipped bit", flipped},
        {"empty", {}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.name);
      EXPECT_FALSE(client->unwrap(c.packet, kUdpNow).has_value());
    }
    // Every strict prefix of a good packet is dropped, and none of the drops
    // above used up an id: the packets after them still arrive.
    UBytes good = server.answer(client->session_id(), from, "good", kUdpNow + 30);
    for (std::size_t n = 0; n < good.size(); ++n) {
      EXPECT_FALSE(client->unwrap(std::span(good).first(n), kUdpNow).has_value()) << n;
    }
    auto ok = client->unwrap(good, kUdpNow);
    ASSERT_TRUE(ok.has_value()) << name << ": " << ok.error().message();
    EXPECT_EQ(text_of(ok->payload()), "good");
    EXPECT_TRUE(client->unwrap(server.answer(client->session_id(), from, "x", kUdpNow - 30), kUdpNow).has_value());
  }
}

TEST(Ss2022UdpWire, MalformedBodiesAreRefused) {
  // Bodies sealed correctly but wrong inside: the cipher refuses to open them.
  auto m = udp_method("2022-blake3-aes-128-gcm");
  UBytes psk = udp_psk(m);
  auto seal_body = [&](const UBytes& body) {
    // The construction by hand: ECB separate header, AEAD body.
    UBytes separate = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0};
    UBytes out(16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, psk.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, separate.data(), 16);
    EVP_CIPHER_CTX_free(ctx);
    auto aead = crypto::Aead::create(m.aead, ss::session_subkey(m, psk, std::span(separate).first(8)));
    aead->seal(std::span<const std::uint8_t, 12>(separate.data() + 4, 12), body, out);
    return out;
  };
  const std::string head =
      "01"
      "0000000000000000"
      "0102030405060708";  // type 1, timestamp, client session
  struct Case {
    const char* name;
    std::string body_hex;
    bool opens;
  } cases[] = {
      {"well formed",
       head + "0000"
              "017f0000010007"
              "6869",
       true},
      {"padding inside",
       head + "0002"
              "aaaa"
              "017f0000010007",
       true},
      {"type 2",
       "02"
       "0000000000000000"
       "0102030405060708"
       "0000"
       "017f0000010007",
       false},
      {"padding past the end",
       head + "0009"
              "aaaa"
              "017f0000010007",
       false},
      {"cut in the address",
       head + "0000"
              "017f0000",
       false},
      {"unknown address type",
       head + "0000"
              "097f0000010007",
       false},
      {"no padding length", head + "00", false},
      {"no client session",
       "01"
       "0000000000000000"
       "0102",
       false},
  };
  CountingRandom r(1);
  auto cipher = ss::UdpCipher::create(m, psk, r);
  ASSERT_TRUE(cipher.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = cipher->open(seal_body(test::from_hex(c.body_hex)));
    EXPECT_EQ(p.has_value(), c.opens);
    if (p) {
      EXPECT_EQ(p->header.address, Target::from_host("127.0.0.1", 7));
    }
  }
}

TEST(Ss2022UdpReplay, WindowSlides) {
  struct Step {
    std::uint64_t id;
    bool fresh;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"in order, then each again", {{0, true}, {1, true}, {2, true}, {0, false}, {2, false}}},
      {"out of order inside the window", {{5, true}, {3, true}, {4, true}, {3, false}, {6, true}, {5, false}}},
      {"edge of the window", {{2048, true}, {1, true}, {0, false}, {1, false}, {2, true}}},
      // 2058 shares its slot with 10: the jump must clear it, but not 12's.
      {"a jump clears what it passes",
       {{10, true}, {11, true}, {12, true}, {2059, true}, {12, false}, {11, false}, {2058, true}, {10, false}}},
      {"a jump wider than the window",
       {{1, true}, {2, true}, {100000, true}, {100000 - 2047, true}, {100000 - 2048, false}}},
      {"large ids", {{~0ull - 1, true}, {~0ull, true}, {~0ull, false}, {~0ull - 1, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ss::ReplayWindow w;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(w.fresh(c.steps[i].id), c.steps[i].fresh) << "step " << i << " id " << c.steps[i].id;
      if (w.fresh(c.steps[i].id)) w.accept(c.steps[i].id);
    }
  }
}

TEST(Ss2022UdpReplay, KeepsTwoServerSessions) {
  auto m = udp_method("2022-blake3-aes-256-gcm");
  UBytes psk = udp_psk(m);
  auto client = ss::UdpClientSession::create(m, psk, base::crypto_random());
  ASSERT_TRUE(client.has_value());
  const Target from = Target::from_host("127.0.0.1", 7);
  auto first = server_for(m, psk), second = server_for(m, psk), third = server_for(m, psk);
  second.id[0] = 2;
  third.id[0] = 3;
  auto from_server = [&](UdpServerSide& s, std::int64_t at) {
    return client->unwrap(s.answer(client->session_id(), from, "x", at), at).has_value();
  };
  EXPECT_TRUE(from_server(first, kUdpNow));
  EXPECT_TRUE(from_server(second, kUdpNow + 1));  // a restarted server, its packet id 0 new in its own window
  EXPECT_TRUE(from_server(first, kUdpNow + 2));   // the old one still answers
  EXPECT_FALSE(from_server(third, kUdpNow + 3));  // a third while the old one is live
  EXPECT_FALSE(from_server(third, kUdpNow + 2 + 59));
  EXPECT_TRUE(from_server(third, kUdpNow + 2 + 60));  // the old one fell silent
  EXPECT_TRUE(from_server(second, kUdpNow + 63));     // now the old one
  EXPECT_FALSE(from_server(first, kUdpNow + 64));     // forgotten, and the old one is live
}

}  // namespace
}  // namespace tavik::engine
