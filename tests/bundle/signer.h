#pragma once
// Ed25519 signing for tests, through OpenSSL: the client itself only verifies.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "bundle/bundle.h"

namespace tavik::bundle::testing {

class TestSigner {
 public:
  // A key from a fixed 32-byte seed (shorter seeds are repeated).
  explicit TestSigner(std::string_view seed_text) {
    unsigned char seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(seed_text[i % seed_text.size()]);
    key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
    std::size_t len = public_.bytes.size();
    EVP_PKEY_get_raw_public_key(key_.get(), public_.bytes.data(), &len);
  }

  const PublicKey& public_key() const { return public_; }
  std::string public_b64() const { return PublicKeyToBase64(public_); }

  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return EncodeBase64(std::string_view(reinterpret_cast<const char*>(sig), len));
  }

  // Sets b.Sig over the canonical payload.
  void sign(Bundle& b) const { b.Sig = sign(CanonicalPayload(b).value()); }

  DirectorySnapshot snapshot(std::int64_t epoch, const std::string& active_b64,
                             std::vector<std::string> gateways = {}) const {
    DirectorySnapshot s{.ActiveSigningPubkeyB64 = active_b64, .Epoch = epoch, .GatewayKeys = std::move(gateways)};
    s.Sig = sign(SnapshotPayload(s));
    return s;
  }

  // body is a notice object without "sig"; the result has "sig" as its last member.
  std::string sign_notice(const std::string& body) const {
    std::string sig = sign(CanonicalNoticePayload(body).value());
    std::string raw = body;
    raw.pop_back();  // the closing brace
    if (raw.find(':') != std::string::npos) raw += ',';
    return raw + "\"sig\":\"" + sig + "\"}";
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
  PublicKey public_;
};

}  // namespace tavik::bundle::testing
