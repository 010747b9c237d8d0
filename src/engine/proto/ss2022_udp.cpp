#include "engine/proto/ss2022_udp.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "engine/crypto/aead.h"
#include "engine/crypto/xchacha20.h"
#include "engine/proto/socks_address.h"

namespace tavik::engine::ss {
namespace {

constexpr std::size_t kSeparateHeaderLen = kUdpSessionIdLen + 8;
constexpr std::size_t kSessionCacheSize = 4;

void udp_put_u16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void udp_put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

std::uint64_t udp_get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

struct EcbFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using EcbCtx = std::unique_ptr<EVP_CIPHER_CTX, EcbFree>;

EcbCtx make_ecb(std::span<const std::uint8_t> key, bool encrypt) {
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  EcbCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return nullptr;
  }
  return ctx;
}

// One AES block through a context set up without padding.
bool ecb_block(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out) {
  int n = 0;
  return EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(kSeparateHeaderLen)) == 1 &&
         n == static_cast<int>(kSeparateHeaderLen);
}

// The body after the separate header: type, timestamp, [client session id],
// padding length, padding, address, payload.
base::Status parse_body(std::span<const std::uint8_t> body, UdpPacket& p) {
  UdpHeader& h = p.header;
  if (body.size() < 1 + 8) return base::fail("short body");
  if (body[0] > 1) return base::fail("unknown packet type");
  h.type = static_cast<UdpPacketType>(body[0]);
  h.timestamp = static_cast<std::int64_t>(udp_get_u64(body.data() + 1));
  std::size_t at = 9;
  if (h.type == UdpPacketType::kServer) {
    if (body.size() < at + kUdpSessionIdLen) return base::fail("short body");
    std::memcpy(h.client_session.data(), body.data() + at, kUdpSessionIdLen);
    at += kUdpSessionIdLen;
  }
  if (body.size() < at + 2) return base::fail("short body");
  h.padding = std::size_t{body[at]} << 8 | body[at + 1];
  at += 2;
  if (body.size() - at < h.padding) return base::fail("padding beyond the packet");
  at += h.padding;
  auto addr = proto::parse_socks_address(body.subspan(at));
  if (!addr) return base::fail(addr.error().wrap("address"));
  if (!*addr) return base::fail("short address");
  h.address = (*addr)->target;
  p.payload_offset = at + (*addr)->size;
  return base::ok();
}

}  // namespace

struct UdpCipher::State {
  Method method;
  std::vector<std::uint8_t> psk;
  base::Random* random = nullptr;
  EcbCtx ecb_encrypt;
  EcbCtx ecb_decrypt;
  // Most recently used first.
  std::vector<std::pair<UdpSessionId, crypto::Aead>> sessions;

  ~State() { std::fill(psk.begin(), psk.end(), std::uint8_t{0}); }

  bool chacha() const { return method.aead == crypto::AeadKind::kChaCha20Poly1305; }

  crypto::Aead* session_aead(const UdpSessionId& id) {
    auto it = std::find_if(sessions.begin(), sessions.end(), [&](const auto& e) { return e.first == id; });
    if (it != sessions.end()) {
      std::rotate(sessions.begin(), it, it + 1);
      return &sessions.front().second;
    }
    auto aead = crypto::Aead::create(method.aead, session_subkey(method, psk, id));
    if (!aead) return nullptr;
    if (sessions.size() == kSessionCacheSize) sessions.pop_back();
    sessions.emplace(sessions.begin(), id, std::move(*aead));
    return &sessions.front().second;
  }
};

UdpCipher::UdpCipher(std::unique_ptr<State> s) : s_(std::move(s)) {}
UdpCipher::UdpCipher(UdpCipher&&) noexcept = default;
UdpCipher& UdpCipher::operator=(UdpCipher&&) noexcept = default;
UdpCipher::~UdpCipher() = default;

base::Result<UdpCipher> UdpCipher::create(const Method& m, std::span<const std::uint8_t> psk, base::Random& random) {
  if (!m.edition2022) return base::fail("not a 2022 method");
  if (psk.size() != m.key_len) return base::fail("wrong key length");
  auto s = std::make_unique<State>();
  s->method = m;
  s->psk.assign(psk.begin(), psk.end());
  s->random = &random;
  if (!s->chacha()) {
    s->ecb_encrypt = make_ecb(psk, true);
    s->ecb_decrypt = make_ecb(psk, false);
    if (!s->ecb_encrypt || !s->ecb_decrypt) return base::fail("AES setup failed");
  }
  return UdpCipher(std::move(s));
}

base::Status UdpCipher::seal(const UdpHeader& h, std::span<const std::uint8_t> payload,
                             std::vector<std::uint8_t>& out) {
  if (h.padding > 0xFFFF) return base::fail("padding too long");
  std::array<std::uint8_t, kSeparateHeaderLen> separate{};
  std::memcpy(separate.data(), h.session.data(), kUdpSessionIdLen);
  udp_put_u64(separate.data() + kUdpSessionIdLen, h.packet_id);

  std::vector<std::uint8_t> body;
  body.reserve(kSeparateHeaderLen + 32 + h.padding + payload.size());
  if (s_->chacha()) body.insert(body.end(), separate.begin(), separate.end());
  body.push_back(static_cast<std::uint8_t>(h.type));
  body.resize(body.size() + 8);
  udp_put_u64(body.data() + body.size() - 8, static_cast<std::uint64_t>(h.timestamp));
  if (h.type == UdpPacketType::kServer) body.insert(body.end(), h.client_session.begin(), h.client_session.end());
  udp_put_u16(body, h.padding);
  body.resize(body.size() + h.padding);
  if (auto st = proto::append_socks_address(h.address, body); !st) return st;
  body.insert(body.end(), payload.begin(), payload.end());

  if (s_->chacha()) {
    std::array<std::uint8_t, crypto::kXChaChaNonceLen> nonce{};
    if (auto st = s_->random->fill(nonce); !st) return st;
    out.insert(out.end(), nonce.begin(), nonce.end());
    crypto::xchacha20_poly1305_seal(std::span<const std::uint8_t, 32>(s_->psk.data(), 32), nonce, {}, body, out);
    return base::ok();
  }
  crypto::Aead* aead = s_->session_aead(h.session);
  if (!aead) return base::fail("AEAD setup failed");
  std::size_t at = out.size();
  out.resize(at + kSeparateHeaderLen);
  if (!ecb_block(s_->ecb_encrypt.get(), separate.data(), out.data() + at)) {
    out.resize(at);
    return base::fail("AES failed");
  }
  aead->seal(std::span<const std::uint8_t, crypto::kNonceLen>(separate.data() + 4, crypto::kNonceLen), body, out);
  return base::ok();
}

base::Result<UdpPacket> UdpCipher::open(std::span<const std::uint8_t> packet) {
  UdpPacket p;
  std::array<std::uint8_t, kSeparateHeaderLen> separate{};
  std::size_t body_at = 0;
  if (s_->chacha()) {
    if (packet.size() < crypto::kXChaChaNonceLen + kSeparateHeaderLen + crypto::kTagLen) {
      return base::fail("short packet");
    }
    auto nonce = packet.first<crypto::kXChaChaNonceLen>();
    if (auto st = crypto::xchacha20_poly1305_open(std::span<const std::uint8_t, 32>(s_->psk.data(), 32), nonce, {},
                                                  packet.subspan(crypto::kXChaChaNonceLen), p.body);
        !st) {
      return base::fail("packet does not authenticate");
    }
    std::memcpy(separate.data(), p.body.data(), kSeparateHeaderLen);
    body_at = kSeparateHeaderLen;
  } else {
    if (packet.size() < kSeparateHeaderLen + crypto::kTagLen) return base::fail("short packet");
    if (!ecb_block(s_->ecb_decrypt.get(), packet.data(), separate.data())) return base::fail("AES failed");
    UdpSessionId id{};
    std::memcpy(id.data(), separate.data(), kUdpSessionIdLen);
    crypto::Aead* aead = s_->session_aead(id);
    if (!aead) return base::fail("AEAD setup failed");
    if (auto st = aead->open(std::span<const std::uint8_t, crypto::kNonceLen>(separate.data() + 4, crypto::kNonceLen),
                             packet.subspan(kSeparateHeaderLen), p.body);
        !st) {
      return base::fail("packet does not authenticate");
    }
  }
  std::memcpy(p.header.session.data(), separate.data(), kUdpSessionIdLen);
  p.header.packet_id = udp_get_u64(separate.data() + kUdpSessionIdLen);
  if (auto st = parse_body(std::span(p.body).subspan(body_at), p); !st) return base::fail(st.error());
  p.payload_offset += body_at;
  return p;
}

bool ReplayWindow::fresh(std::uint64_t id) const {
  if (!any_ || id > highest_) return true;
  if (highest_ - id >= kSize) return false;
  return !seen_[id % kSize];
}

void ReplayWindow::accept(std::uint64_t id) {
  if (!any_) {
    any_ = true;
    highest_ = id;
  } else if (id > highest_) {
    // Ids between the old highest and the new one were never seen.
    if (id - highest_ >= kSize) {
      seen_.reset();
    } else {
      for (std::uint64_t i = highest_ + 1; i < id; ++i) seen_.reset(i % kSize);
    }
    highest_ = id;
  }
  seen_.set(id % kSize);
}

base::Result<UdpClientSession> UdpClientSession::create(const Method& m, std::span<const std::uint8_t> psk,
                                                        base::Random& random) {
  auto send = UdpCipher::create(m, psk, random);
  if (!send) return base::fail(send.error());
  auto receive = UdpCipher::create(m, psk, random);
  if (!receive) return base::fail(receive.error());
  UdpSessionId id{};
  if (auto st = random.fill(id); !st) return base::fail(st.error());
  return UdpClientSession(std::move(*send), std::move(*receive), id);
}

base::Status UdpClientSession::wrap(const Target& to, std::span<const std::uint8_t> payload, std::int64_t now_unix,
                                    std::size_t padding, std::vector<std::uint8_t>& out) {
  UdpHeader h;
  h.session = id_;
  h.packet_id = next_packet_id_;
  h.type = UdpPacketType::kClient;
  h.timestamp = now_unix;
  h.padding = padding;
  h.address = to;
  if (auto st = send_.seal(h, payload, out); !st) return st;
  ++next_packet_id_;
  return base::ok();
}

base::Result<UdpPacket> UdpClientSession::unwrap(std::span<const std::uint8_t> packet, std::int64_t now_unix) {
  auto p = receive_.open(packet);
  if (!p) return base::fail(p.error());
  const UdpHeader& h = p->header;
  if (h.type != UdpPacketType::kServer) return base::fail("not a server packet");
  if (h.client_session != id_) return base::fail("packet of another client session");
  if (h.timestamp < 0) return base::fail("timestamp too far from our clock");
  std::int64_t skew = h.timestamp > now_unix ? h.timestamp - now_unix : now_unix - h.timestamp;
  if (skew > kMaxClockSkewSeconds) return base::fail("timestamp too far from our clock");

  ServerSession* known = nullptr;
  if (current_ && current_->id == h.session) known = &*current_;
  if (old_ && old_->id == h.session) known = &*old_;
  if (!known && old_ && now_unix - old_->last_seen < kServerSessionHoldSeconds) {
    return base::fail("a third server session while the older one is live");
  }
  if (known && !known->window.fresh(h.packet_id)) return base::fail("replayed packet id");
  if (!known) {
    old_ = std::move(current_);
    current_ = ServerSession{h.session, {}, now_unix};
    known = &*current_;
  }
  known->window.accept(h.packet_id);
  known->last_seen = now_unix;
  return p;
}

}  // namespace tavik::engine::ss
