#include "engine/tls13/record.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "engine/tls13/errors.h"

namespace tavik::engine::tls13 {
namespace {

bool known_type(std::uint8_t t) { return t >= 20 && t <= 23; }

std::string hex_byte(std::uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", b);
  return text;
}

const EVP_CIPHER* cipher_for(AeadAlgorithm a) {
  switch (a) {
    case AeadAlgorithm::kAes128Gcm:
      return EVP_aes_128_gcm();
    case AeadAlgorithm::kAes256Gcm:
      return EVP_aes_256_gcm();
    case AeadAlgorithm::kChaCha20Poly1305:
      return EVP_chacha20_poly1305();
  }
  return nullptr;
}

}  // namespace

void RecordReader::feed(ByteView bytes) {
  // Drop what was handed out before; the views of earlier records end here.
  if (at_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void RecordReader::release() {
  if (at_ < buffer_.size()) return;
  Bytes().swap(buffer_);
  at_ = 0;
}

base::Result<std::optional<Record>> RecordReader::next() {
  std::size_t left = buffer_.size() - at_;
  if (left < kRecordHeaderLen) {
    // An impossible first byte is refused at once, not after five bytes.
    if (left > 0 && !known_type(buffer_[at_])) {
      return base::fail("tls: the server sent something other than TLS (record type " + hex_byte(buffer_[at_]) + ")",
                        kUnexpectedMessage);
    }
    return std::optional<Record>{};
  }
  const std::uint8_t* h = buffer_.data() + at_;
  if (!known_type(h[0])) {
    return base::fail("tls: the server sent something other than TLS (record type " + hex_byte(h[0]) + ")",
                      kUnexpectedMessage);
  }
  std::size_t length = std::size_t{h[3]} << 8 | h[4];
  if (length > kMaxCiphertext) {
    return base::fail(
        "tls: record of " + std::to_string(length) + " bytes is over the limit of " + std::to_string(kMaxCiphertext),
        kTooLarge);
  }
  if (left < kRecordHeaderLen + length) return std::optional<Record>{};
  Record r{static_cast<ContentType>(h[0]), ByteView(h, kRecordHeaderLen), ByteView(h + kRecordHeaderLen, length)};
  at_ += kRecordHeaderLen + length;
  return std::optional<Record>(r);
}

void write_plaintext_record(ContentType type, ByteView content, Bytes& out, std::uint16_t version) {
  Writer w(out);
  w.u8(static_cast<std::uint8_t>(type));
  w.u16(version);
  w.u16(static_cast<std::uint16_t>(content.size()));
  w.bytes(content);
}

base::Result<RecordProtection> RecordProtection::create(const CipherSuite& suite, ByteView traffic_secret) {
  auto keys = traffic_keys(suite, traffic_secret);
  if (!keys) return base::fail(keys.error());
  RecordProtection p;
  p.suite_ = &suite;
  p.ctx_ = EVP_CIPHER_CTX_new();
  if (!p.ctx_) return base::fail("tls: cipher setup failed", kInternal);
  p.key_ = std::move(keys->key);
  std::memcpy(p.iv_, keys->iv.data(), kIvLen);
  OPENSSL_cleanse(keys->iv.data(), keys->iv.size());
  return p;
}

RecordProtection::RecordProtection(RecordProtection&& o) noexcept
    : ctx_(std::exchange(o.ctx_, nullptr)),
      suite_(o.suite_),
      key_(std::move(o.key_)),
      sequence_(o.sequence_),
      direction_(o.direction_) {
  std::memcpy(iv_, o.iv_, kIvLen);
}

RecordProtection& RecordProtection::operator=(RecordProtection&& o) noexcept {
  // The old key material goes to `o`, which wipes it.
  std::swap(ctx_, o.ctx_);
  std::swap(suite_, o.suite_);
  std::swap(key_, o.key_);
  std::swap(iv_, o.iv_);
  std::swap(sequence_, o.sequence_);
  std::swap(direction_, o.direction_);
  return *this;
}

RecordProtection::~RecordProtection() {
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(iv_, kIvLen);
}

bool RecordProtection::ready(bool encrypt) {
  int want = encrypt ? 1 : 0;
  if (direction_ == want) return true;
  if (direction_ != -1) return false;  // one object serves one direction
  const EVP_CIPHER* c = cipher_for(suite_->aead);
  if (EVP_CipherInit_ex(ctx_, c, nullptr, key_.data(), nullptr, want) != 1) return false;
  direction_ = want;
  return true;
}

void RecordProtection::nonce(std::uint8_t out[kIvLen]) const {
  std::memcpy(out, iv_, kIvLen);
  for (int i = 0; i < 8; ++i) out[kIvLen - 1 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
}

base::Status RecordProtection::seal(ContentType type, ByteView content, std::size_t padding, Bytes& out) {
  if (content.size() > kMaxPlaintext || content.size() + 1 + padding > kMaxPlaintext + 1) {
    return base::fail("tls: record content over the limit", kInternal);
  }
  if (sequence_ == std::numeric_limits<std::uint64_t>::max()) {
    return base::fail("tls: record sequence number exhausted", kInternal);
  }
  if (!ready(true)) return base::fail("tls: cipher setup failed", kInternal);
  std::size_t inner_len = content.size() + 1 + padding;
  std::size_t sealed_len = inner_len + kAeadTagLen;
  std::size_t at = out.size();
  out.resize(at + kRecordHeaderLen + sealed_len);
  std::uint8_t* h = out.data() + at;
  h[0] = static_cast<std::uint8_t>(ContentType::kApplicationData);
  h[1] = 0x03;
  h[2] = 0x03;
  h[3] = static_cast<std::uint8_t>(sealed_len >> 8);
  h[4] = static_cast<std::uint8_t>(sealed_len);
  std::uint8_t* body = h + kRecordHeaderLen;
  // The content is encrypted straight from the caller's bytes into the
  // record; the inner type and the padding behind it in place.
  std::uint8_t* trailer = body + content.size();
  trailer[0] = static_cast<std::uint8_t>(type);
  std::memset(trailer + 1, 0, padding);
  std::uint8_t n[kIvLen];
  nonce(n);
  int len = 0;
  bool good =
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, n, 1) == 1 &&
      EVP_CipherUpdate(ctx_, nullptr, &len, h, kRecordHeaderLen) == 1 &&
      (content.empty() || EVP_CipherUpdate(ctx_, body, &len, content.data(), static_cast<int>(content.size())) == 1) &&
      EVP_CipherUpdate(ctx_, trailer, &len, trailer, static_cast<int>(1 + padding)) == 1 &&
      EVP_CipherFinal_ex(ctx_, body + inner_len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kAeadTagLen, body + inner_len) == 1;
  if (!good) {
    out.resize(at);
    return base::fail("tls: sealing a record failed", kInternal);
  }
  ++sequence_;
  return base::ok();
}

base::Result<ContentType> RecordProtection::open(const Record& record, Bytes& content) {
  if (record.type != ContentType::kApplicationData) {
    return base::fail(
        "tls: unprotected record of type " + std::to_string(static_cast<int>(record.type)) + " after the keys changed",
        kUnexpectedMessage);
  }
  if (record.body.size() < kAeadTagLen + 1) {
    return base::fail("tls: protected record too short to authenticate", kBadRecordMac);
  }
  if (sequence_ == std::numeric_limits<std::uint64_t>::max()) {
    return base::fail("tls: record sequence number exhausted", kInternal);
  }
  if (!ready(false)) return base::fail("tls: cipher setup failed", kInternal);
  std::size_t inner_len = record.body.size() - kAeadTagLen;
  content.resize(inner_len);
  std::uint8_t n[kIvLen];
  nonce(n);
  std::uint8_t tag[kAeadTagLen];
  std::memcpy(tag, record.body.data() + inner_len, kAeadTagLen);
  int len = 0;
  bool good =
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, n, 0) == 1 &&
      EVP_CipherUpdate(ctx_, nullptr, &len, record.header.data(), static_cast<int>(record.header.size())) == 1 &&
      EVP_CipherUpdate(ctx_, content.data(), &len, record.body.data(), static_cast<int>(inner_len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kAeadTagLen, tag) == 1 &&
      EVP_CipherFinal_ex(ctx_, content.data() + len, &len) == 1;
  if (!good) {
    content.clear();
    return base::fail("tls: a record failed authentication (changed in transit or forged)", kBadRecordMac);
  }
  ++sequence_;
  // The inner type is the last non-zero byte; zeros after it are padding.
  std::size_t end = content.size();
  while (end > 0 && content[end - 1] == 0) --end;
  if (end == 0) return base::fail("tls: protected record without a content type", kUnexpectedMessage);
  auto type = content[end - 1];
  content.resize(end - 1);
  if (content.size() > kMaxPlaintext) {
    return base::fail("tls: record content of " + std::to_string(content.size()) + " bytes is over the limit",
                      kTooLarge);
  }
  if (!known_type(type) || type == static_cast<std::uint8_t>(ContentType::kChangeCipherSpec)) {
    return base::fail("tls: protected record of inner type " + std::to_string(type), kUnexpectedMessage);
  }
  return static_cast<ContentType>(type);
}

}  // namespace tavik::engine::tls13
