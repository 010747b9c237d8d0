#include "engine/tls13/key_schedule.h"

#include "engine/tls13/errors.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <utility>

namespace tavik::engine::tls13 {
namespace {

constexpr CipherSuite kSuites[] = {
    {kTlsAes128GcmSha256, "TLS_AES_128_GCM_SHA256", AeadAlgorithm::kAes128Gcm, 16, 32},
    {kTlsAes256GcmSha384, "TLS_AES_256_GCM_SHA384", AeadAlgorithm::kAes256Gcm, 32, 48},
    {kTlsChaCha20Poly1305Sha256, "TLS_CHACHA20_POLY1305_SHA256", AeadAlgorithm::kChaCha20Poly1305, 32, 32},
};

base::Result<Bytes> derive_secret(const CipherSuite& suite, ByteView secret, std::string_view label,
                                  ByteView transcript_hash) {
  return hkdf_expand_label(suite, secret, label, transcript_hash, suite.hash_len);
}

// Derive-Secret(secret, "derived", "") needs the hash of no messages.
base::Result<Bytes> empty_hash(const CipherSuite& suite) {
  Bytes out(suite.hash_len);
  unsigned int n = 0;
  if (EVP_Digest(nullptr, 0, out.data(), &n, suite.md(), nullptr) != 1 || n != suite.hash_len) {
    return base::fail("tls: hash failed", kInternal);
  }
  return out;
}

}  // namespace

const EVP_MD* CipherSuite::md() const { return hash_len == 48 ? EVP_sha384() : EVP_sha256(); }

const CipherSuite* find_cipher_suite(std::uint16_t id) {
  for (const auto& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

base::Result<Bytes> hmac(const CipherSuite& suite, ByteView key, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  static const std::uint8_t kEmpty = 0;
  if (!HMAC(suite.md(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
            data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &n)) {
    return base::fail("tls: HMAC failed", kInternal);
  }
  out.resize(n);
  return out;
}

base::Result<Bytes> hkdf_extract(const CipherSuite& suite, ByteView salt, ByteView ikm) {
  // RFC 5869: a missing salt is a string of HashLen zeros.
  Bytes zeros;
  if (salt.empty()) {
    zeros.assign(suite.hash_len, 0);
    salt = zeros;
  }
  return hmac(suite, salt, ikm);
}

base::Result<Bytes> hkdf_expand_label(const CipherSuite& suite, ByteView secret, std::string_view label,
                                      ByteView context, std::size_t length) {
  // HkdfLabel: uint16 length, opaque label<7..255> = "tls13 " + label, opaque context<0..255>.
  Bytes info;
  Writer w(info);
  w.u16(static_cast<std::uint16_t>(length));
  auto l = w.open(1);
  w.bytes(as_bytes("tls13 "));
  w.bytes(as_bytes(label));
  w.close(l);
  auto c = w.open(1);
  w.bytes(context);
  w.close(c);

  // HKDF-Expand (RFC 5869 section 2.3).
  Bytes out;
  Bytes t;
  for (std::uint8_t i = 1; out.size() < length; ++i) {
    Bytes block = t;
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    auto next = hmac(suite, secret, block);
    wipe(block);
    if (!next) return next;
    wipe(t);
    t = std::move(*next);
    out.insert(out.end(), t.begin(), t.end());
  }
  wipe(t);
  out.resize(length);
  return out;
}

base::Result<TrafficKeys> traffic_keys(const CipherSuite& suite, ByteView secret) {
  auto key = hkdf_expand_label(suite, secret, "key", {}, suite.key_len);
  if (!key) return base::fail(key.error());
  auto iv = hkdf_expand_label(suite, secret, "iv", {}, kIvLen);
  if (!iv) return base::fail(iv.error());
  return TrafficKeys{std::move(*key), std::move(*iv)};
}

base::Result<Bytes> next_traffic_secret(const CipherSuite& suite, ByteView secret) {
  return hkdf_expand_label(suite, secret, "traffic upd", {}, suite.hash_len);
}

base::Result<Bytes> finished_verify_data(const CipherSuite& suite, ByteView base_key, ByteView transcript_hash) {
  auto finished_key = hkdf_expand_label(suite, base_key, "finished", {}, suite.hash_len);
  if (!finished_key) return finished_key;
  auto out = hmac(suite, *finished_key, transcript_hash);
  wipe(*finished_key);
  return out;
}

base::Result<Bytes> psk_binder(const CipherSuite& suite, ByteView psk, ByteView truncated_hello_hash) {
  auto early = hkdf_extract(suite, {}, psk);
  if (!early) return early;
  auto none = empty_hash(suite);
  if (!none) {
    wipe(*early);
    return none;
  }
  auto binder_key = derive_secret(suite, *early, "res binder", *none);
  wipe(*early);
  if (!binder_key) return binder_key;
  auto out = finished_verify_data(suite, *binder_key, truncated_hello_hash);
  wipe(*binder_key);
  return out;
}

base::Result<Bytes> ticket_psk(const CipherSuite& suite, ByteView resumption_master_secret, ByteView ticket_nonce) {
  return hkdf_expand_label(suite, resumption_master_secret, "resumption", ticket_nonce, suite.hash_len);
}

Transcript::Transcript() = default;
Transcript::~Transcript() { EVP_MD_CTX_free(ctx_); }
Transcript::Transcript(Transcript&& o) noexcept
    : suite_(o.suite_), ctx_(std::exchange(o.ctx_, nullptr)), pending_(std::move(o.pending_)) {}
Transcript& Transcript::operator=(Transcript&& o) noexcept {
  if (this != &o) {
    EVP_MD_CTX_free(ctx_);
    suite_ = o.suite_;
    ctx_ = std::exchange(o.ctx_, nullptr);
    pending_ = std::move(o.pending_);
  }
  return *this;
}

void Transcript::add(ByteView message) {
  if (ctx_) {
    EVP_DigestUpdate(ctx_, message.data(), message.size());
  } else {
    pending_.insert(pending_.end(), message.begin(), message.end());
  }
}

base::Status Transcript::select(const CipherSuite& suite) {
  if (ctx_) return base::ok();
  suite_ = &suite;
  ctx_ = EVP_MD_CTX_new();
  if (!ctx_ || EVP_DigestInit_ex(ctx_, suite.md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx_, pending_.data(), pending_.size()) != 1) {
    return base::fail("tls: hash failed", kInternal);
  }
  pending_.clear();
  return base::ok();
}

base::Status Transcript::fold_for_retry() {
  auto h = hash();
  if (!h) return base::fail(h.error());
  if (EVP_DigestInit_ex(ctx_, suite_->md(), nullptr) != 1) return base::fail("tls: hash failed", kInternal);
  // Handshake header of message_hash (254) with the hash as its body.
  const std::uint8_t header[4] = {254, 0, 0, static_cast<std::uint8_t>(h->size())};
  EVP_DigestUpdate(ctx_, header, sizeof header);
  EVP_DigestUpdate(ctx_, h->data(), h->size());
  return base::ok();
}

base::Result<Bytes> Transcript::hash() const {
  if (!ctx_) return base::fail("tls: transcript hash asked before the cipher suite is known", kInternal);
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  bool good = copy && EVP_MD_CTX_copy_ex(copy, ctx_) == 1 && EVP_DigestFinal_ex(copy, out.data(), &n) == 1;
  EVP_MD_CTX_free(copy);
  if (!good) return base::fail("tls: hash failed", kInternal);
  out.resize(n);
  return out;
}

base::Result<Bytes> Transcript::hash_with(ByteView more) const {
  if (!ctx_) return base::fail("tls: transcript hash asked before the cipher suite is known", kInternal);
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  bool good = copy && EVP_MD_CTX_copy_ex(copy, ctx_) == 1 && EVP_DigestUpdate(copy, more.data(), more.size()) == 1 &&
              EVP_DigestFinal_ex(copy, out.data(), &n) == 1;
  EVP_MD_CTX_free(copy);
  if (!good) return base::fail("tls: hash failed", kInternal);
  out.resize(n);
  return out;
}

KeySchedule::~KeySchedule() {
  for (Bytes* b :
       {&handshake_, &master_, &resumption_, &client_hs_, &server_hs_, &client_ap_, &server_ap_, &exporter_}) {
    wipe(*b);
  }
}

base::Status KeySchedule::derive_handshake(ByteView shared_secret, ByteView hello_hash, ByteView psk) {
  const CipherSuite& s = *suite_;
  Bytes zeros(s.hash_len, 0);
  auto early = hkdf_extract(s, {}, psk.empty() ? ByteView(zeros) : psk);
  if (!early) return base::fail(early.error());
  auto none = empty_hash(s);
  if (!none) return base::fail(none.error());
  auto derived = derive_secret(s, *early, "derived", *none);
  wipe(*early);
  if (!derived) return base::fail(derived.error());
  auto handshake = hkdf_extract(s, *derived, shared_secret);
  wipe(*derived);
  if (!handshake) return base::fail(handshake.error());
  handshake_ = std::move(*handshake);
  auto c = derive_secret(s, handshake_, "c hs traffic", hello_hash);
  auto v = derive_secret(s, handshake_, "s hs traffic", hello_hash);
  if (!c || !v) return base::fail("tls: key derivation failed", kInternal);
  client_hs_ = std::move(*c);
  server_hs_ = std::move(*v);
  auto master_salt = derive_secret(s, handshake_, "derived", *none);
  if (!master_salt) return base::fail(master_salt.error());
  auto master = hkdf_extract(s, *master_salt, zeros);
  wipe(*master_salt);
  if (!master) return base::fail(master.error());
  master_ = std::move(*master);
  return base::ok();
}

base::Status KeySchedule::derive_application(ByteView server_finished_hash) {
  const CipherSuite& s = *suite_;
  auto c = derive_secret(s, master_, "c ap traffic", server_finished_hash);
  auto v = derive_secret(s, master_, "s ap traffic", server_finished_hash);
  auto e = derive_secret(s, master_, "exp master", server_finished_hash);
  if (!c || !v || !e) return base::fail("tls: key derivation failed", kInternal);
  client_ap_ = std::move(*c);
  server_ap_ = std::move(*v);
  exporter_ = std::move(*e);
  return base::ok();
}

base::Status KeySchedule::derive_resumption(ByteView client_finished_hash) {
  auto r = derive_secret(*suite_, master_, "res master", client_finished_hash);
  if (!r) return base::fail(r.error());
  resumption_ = std::move(*r);
  return base::ok();
}

}  // namespace tavik::engine::tls13
