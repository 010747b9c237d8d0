#pragma once
// The handshake messages a TLS 1.3 client receives (RFC 8446 section 4),
// decoded with every length checked against its vector bounds and against
// what is left of the message, trailing bytes refused; handshake messages cut
// from the handshake records, several per record or one over several, with a
// size cap on each. ClientHello is decoded too, for tests and tools that read
// what a client sent.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/tls13/wire.h"

namespace tavik::engine::tls13 {

enum class HandshakeType : std::uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEndOfEarlyData = 5,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kCertificateRequest = 13,
  kCertificateVerify = 15,
  kFinished = 20,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
  kClientEncryptedExtensions = 203,  // application_settings (ALPS)
  kMessageHash = 254,
};

namespace ext {
inline constexpr std::uint16_t kServerName = 0;
inline constexpr std::uint16_t kMaxFragmentLength = 1;
inline constexpr std::uint16_t kStatusRequest = 5;
inline constexpr std::uint16_t kSupportedGroups = 10;
inline constexpr std::uint16_t kEcPointFormats = 11;
inline constexpr std::uint16_t kSignatureAlgorithms = 13;
inline constexpr std::uint16_t kUseSrtp = 14;
inline constexpr std::uint16_t kHeartbeat = 15;
inline constexpr std::uint16_t kAlpn = 16;
inline constexpr std::uint16_t kSignedCertificateTimestamp = 18;
inline constexpr std::uint16_t kPadding = 21;
inline constexpr std::uint16_t kExtendedMasterSecret = 23;
inline constexpr std::uint16_t kCompressCertificate = 27;
inline constexpr std::uint16_t kRecordSizeLimit = 28;
inline constexpr std::uint16_t kDelegatedCredentials = 34;
inline constexpr std::uint16_t kSessionTicket = 35;
inline constexpr std::uint16_t kPreSharedKey = 41;
inline constexpr std::uint16_t kEarlyData = 42;
inline constexpr std::uint16_t kSupportedVersions = 43;
inline constexpr std::uint16_t kCookie = 44;
inline constexpr std::uint16_t kPskKeyExchangeModes = 45;
inline constexpr std::uint16_t kCertificateAuthorities = 47;
inline constexpr std::uint16_t kPostHandshakeAuth = 49;
inline constexpr std::uint16_t kKeyShare = 51;
inline constexpr std::uint16_t kApplicationSettingsOld = 0x4469;
inline constexpr std::uint16_t kApplicationSettings = 0x44cd;
inline constexpr std::uint16_t kTrustAnchors = 0xca34;
inline constexpr std::uint16_t kEncryptedClientHello = 0xfe0d;
inline constexpr std::uint16_t kRenegotiationInfo = 0xff01;
}  // namespace ext

// RFC 8701: 0x0A0A, 0x1A1A, ... 0xFAFA.
constexpr bool is_grease(std::uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

struct Extension {
  std::uint16_t type;
  ByteView data;
};

// An extensions block (the bytes inside its 2-byte length); the same type
// twice is an error.
[[nodiscard]] base::Result<std::vector<Extension>> parse_extensions(ByteView block);
const Extension* find_extension(const std::vector<Extension>& list, std::uint16_t type);

struct HandshakeMessage {
  HandshakeType type;
  ByteView body;
  ByteView raw;  // header and body, as the transcript hashes it
};

// Handshake messages out of the handshake records' contents.
class HandshakeReader {
 public:
  explicit HandshakeReader(std::size_t max_message) : max_(max_message) {}
  // A header announcing more than the cap fails at once, before its body arrives.
  [[nodiscard]] base::Status add(ByteView fragment);
  // The next whole message; its views stay valid until the next add().
  std::optional<HandshakeMessage> next();
  // No bytes of an unfinished message are waiting (keys may change only then).
  bool empty() const { return at_ == buffer_.size(); }
  // Frees the buffer when every message in it was handed out.
  void release();

 private:
  std::size_t max_;
  Bytes buffer_;
  std::size_t at_ = 0;
};

struct ClientHello {
  std::uint16_t legacy_version = 0;
  ByteView random;
  ByteView session_id;
  std::vector<std::uint16_t> cipher_suites;
  ByteView compression_methods;
  std::vector<Extension> extensions;
};
[[nodiscard]] base::Result<ClientHello> parse_client_hello(ByteView body);

inline constexpr std::size_t kRandomLen = 32;

struct ServerHello {
  std::uint16_t legacy_version = 0;
  std::array<std::uint8_t, kRandomLen> random{};
  ByteView session_id;
  std::uint16_t cipher_suite = 0;
  std::uint8_t compression = 0;
  std::vector<Extension> extensions;
  bool hello_retry_request = false;
  std::optional<std::uint16_t> supported_version;
  std::optional<std::uint16_t> key_share_group;  // the server's share, or the group a HelloRetryRequest asks for
  ByteView key_share;                            // the server's key_exchange (not in a HelloRetryRequest)
  ByteView cookie;
  std::optional<std::uint16_t> selected_identity;  // pre_shared_key: the PSK the server took
};
// Also decodes a TLS 1.2 ServerHello (no extensions block at all), so that
// the client can name the version it refuses.
[[nodiscard]] base::Result<ServerHello> parse_server_hello(ByteView body);

// The one protocol of an ALPN extension in EncryptedExtensions.
[[nodiscard]] base::Result<std::string> parse_alpn_selection(ByteView data);

struct CertificateEntry {
  ByteView der;
  ByteView extensions;
};
struct CertificateMessage {
  ByteView request_context;
  std::vector<CertificateEntry> entries;
};
[[nodiscard]] base::Result<CertificateMessage> parse_certificate(ByteView body);

// RFC 8879 algorithm codes.
inline constexpr std::uint16_t kCertCompressionZlib = 1;
inline constexpr std::uint16_t kCertCompressionBrotli = 2;
inline constexpr std::uint16_t kCertCompressionZstd = 3;

// The Certificate body inside a CompressedCertificate; the algorithm must be
// one of `offered`, and the announced length at most `max_len`.
[[nodiscard]] base::Result<Bytes> decompress_certificate(ByteView body, std::span<const std::uint16_t> offered,
                                                         std::size_t max_len);

struct CertificateVerify {
  std::uint16_t scheme = 0;
  ByteView signature;
};
[[nodiscard]] base::Result<CertificateVerify> parse_certificate_verify(ByteView body);

struct CertificateRequest {
  ByteView request_context;
  std::vector<Extension> extensions;
};
[[nodiscard]] base::Result<CertificateRequest> parse_certificate_request(ByteView body);

struct NewSessionTicket {
  std::uint32_t lifetime = 0;  // seconds; 0 means drop it at once
  std::uint32_t age_add = 0;
  ByteView nonce;
  ByteView ticket;
  std::vector<Extension> extensions;
};
[[nodiscard]] base::Result<NewSessionTicket> parse_new_session_ticket(ByteView body);

// KeyUpdate: whether the server asks for an update in return.
[[nodiscard]] base::Result<bool> parse_key_update(ByteView body);

// Appends a handshake message: type, 3-byte length, body.
void write_handshake(HandshakeType type, ByteView body, Bytes& out);

}  // namespace tavik::engine::tls13
