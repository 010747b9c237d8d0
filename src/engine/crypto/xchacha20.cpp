#include "engine/crypto/xchacha20.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <bit>
#include <cstring>
#include <memory>

#include "engine/crypto/aead.h"

namespace tavik::engine::crypto {
namespace {

std::uint32_t xchacha_load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void xchacha_store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void xchacha_quarter_round(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d) {
  s[a] += s[b];
  s[d] = std::rotl(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = std::rotl(s[b] ^ s[c], 12);
  s[a] += s[b];
  s[d] = std::rotl(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = std::rotl(s[b] ^ s[c], 7);
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The RFC 8439 nonce for the subkey: four zero bytes, then the last 8.
std::array<std::uint8_t, kNonceLen> inner_nonce(std::span<const std::uint8_t, kXChaChaNonceLen> nonce) {
  std::array<std::uint8_t, kNonceLen> n{};
  std::memcpy(n.data() + 4, nonce.data() + 16, 8);
  return n;
}

bool add_aad(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad, bool encrypt) {
  if (aad.empty()) return true;
  int n = 0;
  auto len = static_cast<int>(aad.size());
  return encrypt ? EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), len) == 1
                 : EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), len) == 1;
}

}  // namespace

std::array<std::uint8_t, 32> hchacha20(std::span<const std::uint8_t, kXChaChaKeyLen> key,
                                       std::span<const std::uint8_t, 16> input) {
  std::array<std::uint32_t, 16> s{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) s[4 + i] = xchacha_load32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) s[12 + i] = xchacha_load32(input.data() + 4 * i);
  for (int round = 0; round < 10; ++round) {
    xchacha_quarter_round(s, 0, 4, 8, 12);
    xchacha_quarter_round(s, 1, 5, 9, 13);
    xchacha_quarter_round(s, 2, 6, 10, 14);
    xchacha_quarter_round(s, 3, 7, 11, 15);
    xchacha_quarter_round(s, 0, 5, 10, 15);
    xchacha_quarter_round(s, 1, 6, 11, 12);
    xchacha_quarter_round(s, 2, 7, 8, 13);
    xchacha_quarter_round(s, 3, 4, 9, 14);
  }
  // Unlike the ChaCha20 block, no feed-forward of the input: the first and
  // last rows of the state are the subkey.
  std::array<std::uint8_t, 32> out{};
  for (int i = 0; i < 4; ++i) {
    xchacha_store32(out.data() + 4 * i, s[i]);
    xchacha_store32(out.data() + 16 + 4 * i, s[12 + i]);
  }
  return out;
}

void xchacha20_poly1305_seal(std::span<const std::uint8_t, kXChaChaKeyLen> key,
                             std::span<const std::uint8_t, kXChaChaNonceLen> nonce, std::span<const std::uint8_t> aad,
                             std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out) {
  auto subkey = hchacha20(key, nonce.first<16>());
  auto n12 = inner_nonce(nonce);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::size_t at = out.size();
  out.resize(at + plain.size() + kTagLen);
  int n = 0;
  int fin = 0;
  // With a valid context and fixed sizes these calls cannot fail short of
  // memory exhaustion, which ends the process elsewhere too.
  EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, subkey.data(), n12.data());
  add_aad(ctx.get(), aad, true);
  if (!plain.empty()) EVP_EncryptUpdate(ctx.get(), out.data() + at, &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), out.data() + at + n, &fin);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagLen, out.data() + at + plain.size());
  OPENSSL_cleanse(subkey.data(), subkey.size());
}

base::Status xchacha20_poly1305_open(std::span<const std::uint8_t, kXChaChaKeyLen> key,
                                     std::span<const std::uint8_t, kXChaChaNonceLen> nonce,
                                     std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
                                     std::vector<std::uint8_t>& out) {
  if (sealed.size() < kTagLen) return base::fail("AEAD message too short");
  auto subkey = hchacha20(key, nonce.first<16>());
  auto n12 = inner_nonce(nonce);
  std::size_t plain_len = sealed.size() - kTagLen;
  std::array<std::uint8_t, kTagLen> tag{};
  std::memcpy(tag.data(), sealed.data() + plain_len, kTagLen);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::size_t at = out.size();
  out.resize(at + plain_len);
  int n = 0;
  int fin = 0;
  bool good = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, subkey.data(), n12.data()) == 1 &&
              add_aad(ctx.get(), aad, false) &&
              (plain_len == 0 ||
               EVP_DecryptUpdate(ctx.get(), out.data() + at, &n, sealed.data(), static_cast<int>(plain_len)) == 1) &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagLen, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), out.data() + at + n, &fin) == 1;
  OPENSSL_cleanse(subkey.data(), subkey.size());
  if (!good) {
    out.resize(at);
    return base::fail("AEAD authentication failed");
  }
  return base::ok();
}

}  // namespace tavik::engine::crypto
