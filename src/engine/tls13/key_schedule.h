#pragma once
// The TLS 1.3 key schedule (RFC 8446 section 7.1): HKDF-Extract and
// HKDF-Expand-Label over the cipher suite's hash, the handshake and
// application traffic secrets, traffic keys and IVs (7.3), Finished (4.4.4)
// and the next-generation secret of KeyUpdate (7.2). The transcript hash
// buffers the messages until ServerHello names the hash, and folds the first
// ClientHello into a message_hash after a HelloRetryRequest (4.4.1).

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "engine/tls13/wire.h"

namespace tavik::engine::tls13 {

enum class AeadAlgorithm { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };

struct CipherSuite {
  std::uint16_t id;
  std::string_view name;
  AeadAlgorithm aead;
  std::size_t key_len;
  std::size_t hash_len;
  const EVP_MD* md() const;
};

inline constexpr std::uint16_t kTlsAes128GcmSha256 = 0x1301;
inline constexpr std::uint16_t kTlsAes256GcmSha384 = 0x1302;
inline constexpr std::uint16_t kTlsChaCha20Poly1305Sha256 = 0x1303;

// The TLS 1.3 suite with this code, or null.
const CipherSuite* find_cipher_suite(std::uint16_t id);

inline constexpr std::size_t kIvLen = 12;

[[nodiscard]] base::Result<Bytes> hkdf_extract(const CipherSuite& suite, ByteView salt, ByteView ikm);
[[nodiscard]] base::Result<Bytes> hkdf_expand_label(const CipherSuite& suite, ByteView secret, std::string_view label,
                                                    ByteView context, std::size_t length);
[[nodiscard]] base::Result<Bytes> hmac(const CipherSuite& suite, ByteView key, ByteView data);

struct TrafficKeys {
  Bytes key;
  Bytes iv;
};
[[nodiscard]] base::Result<TrafficKeys> traffic_keys(const CipherSuite& suite, ByteView secret);
// application_traffic_secret_N+1 (KeyUpdate).
[[nodiscard]] base::Result<Bytes> next_traffic_secret(const CipherSuite& suite, ByteView secret);
// Finished.verify_data for `base_key` (a handshake traffic secret) over the transcript hash.
[[nodiscard]] base::Result<Bytes> finished_verify_data(const CipherSuite& suite, ByteView base_key,
                                                       ByteView transcript_hash);
// The binder of a resumption PSK (RFC 8446 4.2.11.2): a Finished over the
// hash of the hello cut before its binders, keyed by "res binder".
[[nodiscard]] base::Result<Bytes> psk_binder(const CipherSuite& suite, ByteView psk, ByteView truncated_hello_hash);
// The PSK a NewSessionTicket stands for (RFC 8446 4.6.1).
[[nodiscard]] base::Result<Bytes> ticket_psk(const CipherSuite& suite, ByteView resumption_master_secret,
                                             ByteView ticket_nonce);
// Whether two suites share the hash, so a PSK of one serves the other.
inline bool same_hash(const CipherSuite& a, const CipherSuite& b) { return a.hash_len == b.hash_len; }

// The running hash of the handshake messages, as they were sent or received
// (handshake header included).
class Transcript {
 public:
  Transcript();
  ~Transcript();
  Transcript(Transcript&&) noexcept;
  Transcript& operator=(Transcript&&) noexcept;

  void add(ByteView message);
  // Fixes the hash once ServerHello or HelloRetryRequest names the suite;
  // what was added before is hashed then.
  [[nodiscard]] base::Status select(const CipherSuite& suite);
  // After a HelloRetryRequest: what was hashed so far (ClientHello1) becomes
  // message_hash(Hash(ClientHello1)). Call after select() and before adding
  // the HelloRetryRequest.
  [[nodiscard]] base::Status fold_for_retry();
  // The hash of everything added so far.
  [[nodiscard]] base::Result<Bytes> hash() const;
  // The hash of everything added so far followed by `more`, which is not added.
  [[nodiscard]] base::Result<Bytes> hash_with(ByteView more) const;
  bool selected() const { return ctx_ != nullptr; }

 private:
  const CipherSuite* suite_ = nullptr;
  EVP_MD_CTX* ctx_ = nullptr;
  Bytes pending_;
};

// The secrets of one handshake, with or without a resumption PSK.
class KeySchedule {
 public:
  explicit KeySchedule(const CipherSuite& suite) : suite_(&suite) {}
  ~KeySchedule();
  KeySchedule(const KeySchedule&) = delete;
  KeySchedule& operator=(const KeySchedule&) = delete;
  const CipherSuite& suite() const { return *suite_; }

  // From the (EC)DHE secret and the hash of ClientHello..ServerHello; `psk`
  // is the resumption PSK the server accepted, empty for none.
  [[nodiscard]] base::Status derive_handshake(ByteView shared_secret, ByteView hello_hash, ByteView psk = {});
  // From the hash of ClientHello..server Finished.
  [[nodiscard]] base::Status derive_application(ByteView server_finished_hash);
  // From the hash of ClientHello..client Finished.
  [[nodiscard]] base::Status derive_resumption(ByteView client_finished_hash);

  const Bytes& client_handshake_secret() const { return client_hs_; }
  const Bytes& server_handshake_secret() const { return server_hs_; }
  const Bytes& client_application_secret() const { return client_ap_; }
  const Bytes& server_application_secret() const { return server_ap_; }
  const Bytes& exporter_secret() const { return exporter_; }
  const Bytes& handshake_secret() const { return handshake_; }
  const Bytes& master_secret() const { return master_; }
  const Bytes& resumption_master_secret() const { return resumption_; }

 private:
  const CipherSuite* suite_;
  Bytes handshake_, master_, resumption_;
  Bytes client_hs_, server_hs_, client_ap_, server_ap_, exporter_;
};

}  // namespace tavik::engine::tls13
