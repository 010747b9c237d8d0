#pragma once
// XChaCha20-Poly1305 (draft-irtf-cfrg-xchacha): ChaCha20-Poly1305 with a
// 24-byte nonce. HChaCha20 turns the key and the nonce's first 16 bytes into
// a subkey; the AEAD then runs as in RFC 8439 with the subkey and the nonce
// 00 00 00 00 || nonce[16..24].
//
// HChaCha20 is written by hand because OpenSSL 3.0's libcrypto exposes no
// HChaCha20 and no XChaCha20 cipher; the AEAD step itself is OpenSSL's
// ChaCha20-Poly1305.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace tavik::engine::crypto {

inline constexpr std::size_t kXChaChaKeyLen = 32;
inline constexpr std::size_t kXChaChaNonceLen = 24;

// The HChaCha20 function: 32-byte key and 16-byte input to a 32-byte subkey.
std::array<std::uint8_t, 32> hchacha20(std::span<const std::uint8_t, kXChaChaKeyLen> key,
                                       std::span<const std::uint8_t, 16> input);

// Appends ciphertext and the 16-byte tag to `out`.
void xchacha20_poly1305_seal(std::span<const std::uint8_t, kXChaChaKeyLen> key,
                             std::span<const std::uint8_t, kXChaChaNonceLen> nonce, std::span<const std::uint8_t> aad,
                             std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out);

// Appends the plaintext to `out`, or fails (leaving `out` as it was) when
// the tag does not verify.
[[nodiscard]] base::Status xchacha20_poly1305_open(std::span<const std::uint8_t, kXChaChaKeyLen> key,
                                                   std::span<const std::uint8_t, kXChaChaNonceLen> nonce,
                                                   std::span<const std::uint8_t> aad,
                                                   std::span<const std::uint8_t> sealed,
                                                   std::vector<std::uint8_t>& out);

}  // namespace tavik::engine::crypto
