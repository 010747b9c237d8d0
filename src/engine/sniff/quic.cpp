// The QUIC half of the sniffers: a client's Initial packets opened with the
// keys anyone can derive from their Destination Connection ID (RFC 9001 5.2).
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>

#include "engine/sniff/sniff.h"
#include "engine/tls13/key_schedule.h"

namespace tavik::engine::sniff {

namespace {

constexpr std::uint32_t kQuicV1 = 1;
constexpr std::array<std::uint8_t, 20> kInitialSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                                         0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::size_t kSampleLen = 16;
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kMaxCidLen = 20;

struct InitialKeys {
  tls13::Bytes key, iv, hp;
};

std::optional<InitialKeys> client_initial_keys(ByteView dcid) {
  const auto* suite = tls13::find_cipher_suite(tls13::kTlsAes128GcmSha256);
  auto initial = tls13::hkdf_extract(*suite, kInitialSaltV1, dcid);
  if (!initial) return std::nullopt;
  auto client = tls13::hkdf_expand_label(*suite, *initial, "client in", {}, 32);
  if (!client) return std::nullopt;
  auto key = tls13::hkdf_expand_label(*suite, *client, "quic key", {}, 16);
  auto iv = tls13::hkdf_expand_label(*suite, *client, "quic iv", {}, 12);
  auto hp = tls13::hkdf_expand_label(*suite, *client, "quic hp", {}, 16);
  if (!key || !iv || !hp) return std::nullopt;
  return InitialKeys{std::move(*key), std::move(*iv), std::move(*hp)};
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

bool header_mask(const tls13::Bytes& hp, ByteView sample, std::array<std::uint8_t, 16>& mask) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, hp.data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_EncryptUpdate(ctx.get(), mask.data(), &len, sample.data(), static_cast<int>(kSampleLen)) == 1 && len == 16;
}

std::optional<tls13::Bytes> open_payload(const InitialKeys& k, ByteView aad, std::uint64_t pn, ByteView sealed) {
  if (sealed.size() < kTagLen) return std::nullopt;
  std::array<std::uint8_t, 12> nonce{};
  std::copy(k.iv.begin(), k.iv.end(), nonce.begin());
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
  std::size_t n = sealed.size() - kTagLen;
  tls13::Bytes plain(n);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto* tag = const_cast<std::uint8_t*>(sealed.data() + n);
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, k.key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            (n == 0 || EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data(), static_cast<int>(n)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &len) == 1;
  if (!ok) return std::nullopt;
  return plain;
}

// A variable-length integer (RFC 9000 16).
bool varint(ByteView d, std::size_t& at, std::uint64_t& v) {
  if (at >= d.size()) return false;
  std::size_t len = std::size_t{1} << (d[at] >> 6);
  if (d.size() - at < len) return false;
  v = d[at] & 0x3F;
  for (std::size_t i = 1; i < len; ++i) v = v << 8 | d[at + i];
  at += len;
  return true;
}

// CRYPTO frame data by offset.
using CryptoPieces = std::map<std::uint64_t, tls13::Bytes>;

// Reads the frames of one opened Initial payload; false for a frame that
// does not belong in an Initial packet or runs past the payload.
bool read_frames(ByteView p, CryptoPieces& crypto) {
  std::size_t at = 0;
  while (at < p.size()) {
    std::uint64_t type = 0, a = 0, b = 0, c = 0;
    if (!varint(p, at, type)) return false;
    switch (type) {
      case 0x00:  // PADDING
      case 0x01:  // PING
        break;
      case 0x02:  // ACK
      case 0x03: {
        if (!varint(p, at, a) || !varint(p, at, b) || !varint(p, at, c) || !varint(p, at, b)) return false;
        if (c > p.size()) return false;
        for (std::uint64_t i = 0; i < c; ++i)
          if (!varint(p, at, a) || !varint(p, at, b)) return false;
        if (type == 0x03)
          for (int i = 0; i < 3; ++i)
            if (!varint(p, at, a)) return false;
        break;
      }
      case 0x06: {  // CRYPTO
        if (!varint(p, at, a) || !varint(p, at, b) || b > p.size() - at) return false;
        if (a + b > kMaxHelloLen) return false;
        auto& piece = crypto[a];
        if (b > piece.size())
          piece.assign(p.begin() + static_cast<std::ptrdiff_t>(at), p.begin() + static_cast<std::ptrdiff_t>(at + b));
        at += b;
        break;
      }
      case 0x1c: {  // CONNECTION_CLOSE
        if (!varint(p, at, a) || !varint(p, at, a) || !varint(p, at, b) || b > p.size() - at) return false;
        at += b;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

enum class PacketResult { kOpened, kSkipped, kBad };

// One long-header packet at `at` of a datagram; `at` moves past it.
PacketResult read_packet(ByteView d, std::size_t& at, CryptoPieces& crypto) {
  std::size_t start = at;
  if (d.size() - at < 7) return PacketResult::kBad;
  std::uint8_t first = d[at];
  if ((first & 0xC0) != 0xC0) return PacketResult::kBad;  // long header, fixed bit
  std::uint32_t version = static_cast<std::uint32_t>(d[at + 1]) << 24 | static_cast<std::uint32_t>(d[at + 2]) << 16 |
                          static_cast<std::uint32_t>(d[at + 3]) << 8 | d[at + 4];
  if (version != kQuicV1) return PacketResult::kBad;
  std::size_t type = (first >> 4) & 3;
  if (type == 3) return PacketResult::kBad;  // Retry: not from a client
  at += 5;
  std::size_t dcid_len = d[at++];
  if (dcid_len > kMaxCidLen || d.size() - at < dcid_len + 1) return PacketResult::kBad;
  ByteView dcid = d.subspan(at, dcid_len);
  at += dcid_len;
  std::size_t scid_len = d[at++];
  if (scid_len > kMaxCidLen || d.size() - at < scid_len) return PacketResult::kBad;
  at += scid_len;
  std::uint64_t token_len = 0, length = 0;
  if (type == 0 && (!varint(d, at, token_len) || token_len > d.size() - at)) return PacketResult::kBad;
  at += token_len;
  if (!varint(d, at, length) || length > d.size() - at) return PacketResult::kBad;
  std::size_t pn_offset = at;
  at += length;
  if (type != 0) return PacketResult::kSkipped;
  if (length < 4 + kSampleLen) return PacketResult::kBad;
  auto keys = client_initial_keys(dcid);
  std::array<std::uint8_t, 16> mask{};
  if (!keys || !header_mask(keys->hp, d.subspan(pn_offset + 4, kSampleLen), mask)) return PacketResult::kBad;
  tls13::Bytes header(d.begin() + static_cast<std::ptrdiff_t>(start),
                      d.begin() + static_cast<std::ptrdiff_t>(pn_offset + 4));
  header[0] ^= mask[0] & 0x0F;
  std::size_t pn_len = (header[0] & 3) + 1;
  std::uint64_t pn = 0;
  std::size_t pn_at = pn_offset - start;
  for (std::size_t i = 0; i < pn_len; ++i) {
    header[pn_at + i] ^= mask[1 + i];
    pn = pn << 8 | header[pn_at + i];
  }
  header.resize(pn_at + pn_len);
  auto plain = open_payload(*keys, header, pn, d.subspan(pn_offset + pn_len, length - pn_len));
  if (!plain) return PacketResult::kBad;
  return read_frames(*plain, crypto) ? PacketResult::kOpened : PacketResult::kBad;
}

}  // namespace

Sniffed sniff_quic(std::span<const ByteView> datagrams) {
  CryptoPieces crypto;
  bool any = false;
  for (ByteView d : datagrams) {
    std::size_t at = 0;
    while (at < d.size()) {
      auto r = read_packet(d, at, crypto);
      if (r == PacketResult::kBad) {
        // The first packet decides whether this is QUIC at all; later ones
        // (short headers, padding after the last packet) end the datagram.
        if (!any) return {Outcome::kNotThis, {}};
        break;
      }
      any = any || r == PacketResult::kOpened;
    }
  }
  if (!any) return {Outcome::kNotThis, {}};
  tls13::Bytes stream;
  for (const auto& [offset, bytes] : crypto) {
    if (offset > stream.size()) break;
    std::size_t skip = static_cast<std::size_t>(stream.size() - offset);
    if (skip < bytes.size())
      stream.insert(stream.end(), bytes.begin() + static_cast<std::ptrdiff_t>(skip), bytes.end());
  }
  return client_hello_name(stream);
}

Sniffed sniff_quic(ByteView datagram) { return sniff_quic(std::span<const ByteView>(&datagram, 1)); }

}  // namespace tavik::engine::sniff
