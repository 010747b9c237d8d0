// XChaCha20-Poly1305 against the published vectors of the XChaCha draft
// (HChaCha20 block function, the AEAD example), and its failure cases.
#include "engine/crypto/xchacha20.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.h"

namespace tavik::engine {
namespace {

using XBytes = std::vector<std::uint8_t>;

XBytes xhex(std::string_view h) {
  auto b = base::hex_decode(h);
  EXPECT_TRUE(b.has_value()) << h;
  return b ? *b : XBytes{};
}

XBytes xseq(std::uint8_t from, std::size_t n) {
  XBytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
  return b;
}

TEST(XChaCha20Poly1305, HChaCha20MatchesTheDraftVector) {
  XBytes key = xseq(0x00, 32);
  XBytes input = xhex("000000090000004a0000000031415927");
  auto subkey = crypto::hchacha20(std::span<const std::uint8_t, 32>(key.data(), 32),
                                  std::span<const std::uint8_t, 16>(input.data(), 16));
  // The draft's resulting subkey, read as bytes in the order printed (the
  // AEAD vector below depends on the same order).
  EXPECT_EQ(base::hex_encode(subkey), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

struct XVector {
  const char* name;
  XBytes key, nonce, aad, plain;
  std::string sealed_hex;  // ciphertext || tag
};

std::vector<XVector> xvectors() {
  const std::string ladies =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  return {
      {"draft AEAD example", xseq(0x80, 32), xseq(0x40, 24), xhex("50515253c0c1c2c3c4c5c6c7"),
       XBytes(ladies.begin(), ladies.end()),
       "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c21"
       "6"
       "cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c68b1"
       "3"
       "b52e"
       "c0875924c1c7987947deafd8780acf49"},
  };
}

TEST(XChaCha20Poly1305, SealsAndOpensTheDraftVector) {
  for (const auto& v : xvectors()) {
    SCOPED_TRACE(v.name);
    std::span<const std::uint8_t, 32> key(v.key.data(), 32);
    std::span<const std::uint8_t, 24> nonce(v.nonce.data(), 24);
    XBytes sealed = {0xEE};  // sealing appends
    crypto::xchacha20_poly1305_seal(key, nonce, v.aad, v.plain, sealed);
    EXPECT_EQ(base::hex_encode(std::span(sealed).subspan(1)), v.sealed_hex);
    XBytes plain;
    ASSERT_TRUE(crypto::xchacha20_poly1305_open(key, nonce, v.aad, std::span(sealed).subspan(1), plain).has_value());
    EXPECT_EQ(plain, v.plain);
  }
}

TEST(XChaCha20Poly1305, RefusesAnyChangedInput) {
  XBytes key = xseq(0x80, 32), nonce = xseq(0x40, 24), aad = xhex("50515253"), plain = xseq(0x20, 40);
  XBytes sealed;
  crypto::xchacha20_poly1305_seal(std::span<const std::uint8_t, 32>(key.data(), 32),
                                  std::span<const std::uint8_t, 24>(nonce.data(), 24), aad, plain, sealed);
  struct Case {
    const char* name;
    XBytes* target;
    std::size_t at;
  } cases[] = {
      {"ciphertext", &sealed, 3}, {"tag", &sealed, sealed.size() - 1},  {"aad", &aad, 0},
      {"key", &key, 31},          {"nonce, HChaCha20 part", &nonce, 2}, {"nonce, ChaCha20 part", &nonce, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (*c.target)[c.at] ^= 0x01;
    XBytes out = {0x55};
    auto st = crypto::xchacha20_poly1305_open(std::span<const std::uint8_t, 32>(key.data(), 32),
                                              std::span<const std::uint8_t, 24>(nonce.data(), 24), aad, sealed, out);
    EXPECT_FALSE(st.has_value());
    EXPECT_EQ(out, XBytes{0x55});  // nothing appended on failure
    (*c.target)[c.at] ^= 0x01;
  }
  XBytes out;
  ASSERT_TRUE(crypto::xchacha20_poly1305_open(std::span<const std::uint8_t, 32>(key.data(), 32),
                                              std::span<const std::uint8_t, 24>(nonce.data(), 24), aad, sealed, out)
                  .has_value());
  EXPECT_EQ(out, plain);
  // Shorter than a tag: refused, not read past.
  EXPECT_FALSE(crypto::xchacha20_poly1305_open(std::span<const std::uint8_t, 32>(key.data(), 32),
                                               std::span<const std::uint8_t, 24>(nonce.data(), 24), aad,
                                               std::span(sealed).first(15), out)
                   .has_value());
}

}  // namespace
}  // namespace tavik::engine
