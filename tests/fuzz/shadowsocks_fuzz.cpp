// libFuzzer target for the Shadowsocks stream reader, every method (classic
// AEAD and 2022) with a fixed key. The first byte picks the method and the
// reader's role (classic; 2022 request; 2022 response), and whether the input
// is sent as it is or sealed:
//   raw     the input is the peer's bytes (salt and sealed pieces);
//   sealed  the input's bytes are sealed with the stream's key in the order
//           the reader opens them: for 2022 the fixed header (its type,
//           timestamp and the request's salt made valid when the second byte
//           is odd), the variable header or first payload it announces, then
//           length and payload pieces, each as long as the input's bytes say,
//           so that the decoders behind the authentication are reached.
// The reader is fed in pieces of 1, 2, 3, ... bytes. Whatever the input,
// nothing may crash or read out of bounds, no more payload comes out than
// went in, and a failed reader stays failed.
//
// A first byte of 240 or more fuzzes the 2022 UDP client session instead
// (method and mode from that byte): the input is a server packet as it
// arrives (raw), or a body sealed the way the method seals it under a
// separate header whose packet id is the input's first 8 bytes, with type,
// timestamp and our session id made valid when the second byte is odd.
// An accepted answer carries no more payload than went in, and the same
// packet a second time is refused as a replay.
//
// Built and run by tests/fuzz/run.sh (target shadowsocks).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "engine/crypto/xchacha20.h"
#include "engine/proto/shadowsocks.h"
#include "engine/proto/ss2022_udp.h"

using namespace tavik;
using namespace tavik::engine;

namespace {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::string_view kMethods[] = {"aes-128-gcm",
                                         "aes-256-gcm",
                                         "chacha20-ietf-poly1305",
                                         "2022-blake3-aes-128-gcm",
                                         "2022-blake3-aes-256-gcm",
                                         "2022-blake3-chacha20-poly1305"};

void ss_check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "shadowsocks_fuzz.cpp:%d: check failed\n", line);
  std::abort();
}

Bytes fixed_bytes(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + 3 * i);
  return b;
}

Bytes key_for(const ss::Method& m) {
  // 2022: Base64 of 16 or 32 bytes of 0x42 ("QkJC..."), classic: a password.
  std::string password = m.key_len == 16 ? "QkJCQkJCQkJCQkJCQkJCQg==" : "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=";
  auto key = ss::method_key(m, m.edition2022 ? password : "fuzz-password");
  ss_check(key.has_value());
  return *key;
}

// Seals the reader's pieces in order, each as long as the input allows.
class Sealer {
 public:
  Sealer(const ss::Method& m, const Bytes& key, const Bytes& salt)
      : aead_(*crypto::Aead::create(m.aead, ss::session_subkey(m, key, salt))) {}
  void seal(View plain, Bytes& out) {
    aead_.seal(nonce_, plain, out);
    crypto::increment_nonce(nonce_);
  }

 private:
  crypto::Aead aead_;
  std::array<std::uint8_t, crypto::kNonceLen> nonce_{};
};

std::size_t u16_at(View b, std::size_t at) {
  return b.size() >= 2 && at <= b.size() - 2 ? std::size_t{b[at]} << 8 | b[at + 1] : 0;
}

Bytes sealed_stream(const ss::Method& m, ss::Reader::Role role, const Bytes& key, const Bytes& request_salt, View in,
                    bool valid_header) {
  Bytes salt = fixed_bytes(m.key_len, 0x11);
  Bytes wire = salt;
  Sealer sealer(m, key, salt);
  std::size_t at = 0;
  auto take = [&](std::size_t n) {
    Bytes piece(in.begin() + static_cast<std::ptrdiff_t>(at),
                in.begin() + static_cast<std::ptrdiff_t>(at + std::min(n, in.size() - at)));
    at += piece.size();
    return piece;
  };
  std::size_t want = 0;
  if (role != ss::Reader::Role::kClassic) {
    bool request = role == ss::Reader::Role::kRequest;
    Bytes fixed = take(request ? 11 : 11 + m.key_len);
    if (valid_header && fixed.size() >= 9) {
      fixed[0] = request ? 0 : 1;
      for (int i = 0; i < 8; ++i)
        fixed[1 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(kNow) >> (56 - 8 * i));
      if (!request && fixed.size() >= 9 + m.key_len)
        std::copy(request_salt.begin(), request_salt.end(), fixed.begin() + 9);
    }
    sealer.seal(fixed, wire);
    want = fixed.size() < 2 ? 0 : u16_at(fixed, fixed.size() - 2);
    sealer.seal(take(want), wire);
  }
  while (at < in.size()) {
    Bytes length = take(2);
    sealer.seal(length, wire);
    sealer.seal(take(u16_at(length, 0)), wire);
  }
  return wire;
}

void feed_in_pieces(ss::Reader& reader, View wire, std::size_t limit) {
  Bytes out;
  std::size_t at = 0, step = 1;
  bool failed = false;
  while (at < wire.size()) {
    std::size_t n = std::min(step++, wire.size() - at);
    auto st = reader.feed(wire.subspan(at, n), kNow, out);
    at += n;
    if (!st) {
      failed = true;
      break;
    }
  }
  ss_check(out.size() <= limit);
  if (reader.destination() && !failed) ss_check(reader.header_done());
  if (failed) ss_check(!reader.feed(wire.first(std::min<std::size_t>(wire.size(), 4)), kNow, out).has_value());
}

class FuzzRandom final : public base::Random {
 public:
  base::Status fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
    return base::ok();
  }

 private:
  std::uint8_t next_ = 0x31;
};

// A server packet around `body` (the part after the separate header).
Bytes seal_udp(const ss::Method& m, const Bytes& psk, const Bytes& separate, const Bytes& body) {
  Bytes out;
  if (m.aead == crypto::AeadKind::kChaCha20Poly1305) {
    Bytes plain = separate;
    plain.insert(plain.end(), body.begin(), body.end());
    Bytes nonce = fixed_bytes(24, 0x50);
    out = nonce;
    crypto::xchacha20_poly1305_seal(std::span<const std::uint8_t, 32>(psk.data(), 32),
                                    std::span<const std::uint8_t, 24>(nonce.data(), 24), {}, plain, out);
    return out;
  }
  out.resize(16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, m.key_len == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr, psk.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, separate.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  auto aead = crypto::Aead::create(m.aead, ss::session_subkey(m, psk, View(separate).first(8)));
  ss_check(aead.has_value());
  aead->seal(std::span<const std::uint8_t, crypto::kNonceLen>(separate.data() + 4, crypto::kNonceLen), body, out);
  return out;
}

void fuzz_udp(std::uint8_t mode, bool fix_header, View in) {
  constexpr std::string_view kUdpMethods[] = {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
                                              "2022-blake3-chacha20-poly1305"};
  auto method = ss::find_method(kUdpMethods[mode % 3]);
  ss_check(method.has_value());
  Bytes psk = key_for(*method);
  FuzzRandom random;
  auto session = ss::UdpClientSession::create(*method, psk, random);
  ss_check(session.has_value());
  Bytes packet(in.begin(), in.end());
  if ((mode / 3) % 2) {
    Bytes separate = fixed_bytes(8, 0xA0);
    Bytes body;
    for (std::size_t i = 0; i < 8; ++i) separate.push_back(i < in.size() ? in[i] : 0);
    if (in.size() > 8) body.assign(in.begin() + 8, in.end());
    if (fix_header && body.size() >= 17) {
      body[0] = 1;
      for (int i = 0; i < 8; ++i)
        body[1 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(kNow) >> (56 - 8 * i));
      std::copy(session->session_id().begin(), session->session_id().end(), body.begin() + 9);
    }
    packet = seal_udp(*method, psk, separate, body);
  }
  auto first = session->unwrap(packet, kNow);
  if (!first) return;
  ss_check(first->payload().size() <= in.size());
  ss_check(!session->unwrap(packet, kNow).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  if (data[0] >= 240) {
    fuzz_udp(static_cast<std::uint8_t>(data[0] - 240), data[1] & 1, View(data + 2, size - 2));
    return 0;
  }
  View in(data + 2, size - 2);
  auto method = ss::find_method(kMethods[data[0] % 6]);
  ss_check(method.has_value());
  auto role = ss::Reader::Role::kClassic;
  if (method->edition2022) role = (data[0] / 6) % 2 ? ss::Reader::Role::kRequest : ss::Reader::Role::kResponse;
  Bytes key = key_for(*method);
  Bytes request_salt = role == ss::Reader::Role::kResponse ? fixed_bytes(method->key_len, 0x77) : Bytes();
  ss::Reader reader(*method, key, role, request_salt);
  if ((data[0] / 12) % 2) {
    feed_in_pieces(reader, in, in.size());
  } else {
    Bytes wire = sealed_stream(*method, role, key, request_salt, in, data[1] & 1);
    feed_in_pieces(reader, wire, in.size());
  }
  return 0;
}
