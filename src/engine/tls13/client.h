#pragma once
// tavik's own TLS 1.3 client, sans-I/O: it is fed the bytes that arrived and
// hands back the bytes to send, the application data that came in, and
// errors as values with kinds (errors.h). No sockets, no threads: a transport
// drives it (see the loop below).
//
// Why our own: the engine must send browser-shaped ClientHellos (extension
// order, GREASE, ECH GREASE, X25519MLKEM768 first, as browsers do), REALITY
// fills the legacy session id from the finished ClientHello and the X25519
// key share, and ShadowTLS needs the server random. Stock OpenSSL 3.0 (the
// libssl of Debian 12) can do none of this and has no ML-KEM; so the
// handshake and the record layer are written here, on libcrypto's
// primitives: EVP AEADs, HMAC-based HKDF, X25519, the NIST curves,
// signature checks and X509 chain verification (RFC 8446).
//
//   auto context = Context::create(config, random);     // once per TLS block
//   Client tls(*context, random, hooks);                // once per connection
//   tls.start();                                        // ClientHello -> take_output()
//   loop: send take_output(); read bytes; tls.feed(bytes) (or end_of_input());
//         deliver take_data(); until handshake_done()
//   then write() / feed() / take_output() / take_data(), update_keys(), close()
//
// Resumption (RFC 8446 2.2, 4.2.11, 4.6.1): a Context made with
// `session_tickets` keeps the server's NewSessionTickets in its SessionCache
// (session.h), and a later Client for the same server name, peer and
// certificate check offers one of them once, psk_dhe_ke only. A server that
// takes it skips Certificate and CertificateVerify; one that does not gets a
// full handshake with the full certificate check. Never resumed: the
// "randomized" fingerprint (each of its hellos should look unrelated, and a
// ticket links two connections), profiles without psk_key_exchange_modes, and
// any Client with a session-id hook (REALITY and ShadowTLS key on
// per-connection values).
//
// Not here: 0-RTT, client certificates (a CertificateRequest gets an empty
// Certificate), TLS 1.2 (refused with an error that names the version).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/random.h"
#include "engine/tls13/client_hello.h"
#include "engine/tls13/fingerprint.h"
#include "engine/tls13/key_schedule.h"
#include "engine/tls13/key_share.h"
#include "engine/tls13/messages.h"
#include "engine/tls13/record.h"
#include "engine/tls13/session.h"
#include "engine/tls13/verify.h"
#include "engine/tls13/wire.h"

namespace tavik::engine::tls13 {

// The TLS block's settings this client honours.
struct ClientConfig {
  std::string server_name;               // SNI (not for an address) and the name the certificate must carry
  std::vector<std::string> alpn;         // offered in this order; none leaves ALPN (and ALPS) out
  std::string fingerprint;               // utls fingerprint (fingerprint.h); empty means chrome
  std::vector<std::string> certificate;  // pinned PEM certificates; none means the system trust store
  std::size_t max_handshake_message = std::size_t{1} << 17;
  // Records sent on one key before the client updates it by itself; AES-GCM
  // should not see many more than 2^24.5 (RFC 8446 5.5). 0: never.
  std::uint64_t key_update_after_records = std::uint64_t{1} << 23;
  // Signature schemes offered in addition to the profile's (appended when
  // missing): a REALITY server signs with a temporary Ed25519 key.
  std::vector<std::uint16_t> extra_signature_algorithms;
  // Session tickets kept for resumption, across all servers; 0 keeps none.
  std::size_t session_tickets = 0;
  // The clock tickets age by; null is the real one.
  base::Clock* clock = nullptr;
};

// What one TLS block needs for all its connections: the parsed fingerprint,
// the trust store or pins.
class Context {
 public:
  // An unknown fingerprint or an unreadable pin is an error of kind kParseConfig.
  [[nodiscard]] static base::Result<std::shared_ptr<const Context>> create(ClientConfig config, base::Random& random);
  const ClientConfig& config() const { return config_; }
  const CertificateVerifier& verifier() const { return *verifier_; }
  // The profile for the next connection ("randomized" draws a new one).
  [[nodiscard]] base::Result<Profile> profile(base::Random& random) const;
  // The tickets of this block's connections; null when it resumes nothing.
  SessionCache* sessions() const { return sessions_.get(); }
  // Names the certificate check of this block (the system store, or a
  // digest of the pins), as part of the ticket key.
  const std::string& verification() const { return verification_; }

 private:
  Context() = default;
  ClientConfig config_;
  Profile profile_;
  bool per_connection_ = false;
  std::shared_ptr<const CertificateVerifier> verifier_;
  std::shared_ptr<SessionCache> sessions_;
  std::string verification_;
};

// The encoded ClientHello, before it is sent, for a hook that sets the
// legacy session id (REALITY, ShadowTLS).
struct HelloView {
  std::span<std::uint8_t> client_hello;    // handshake header and body
  std::span<std::uint8_t, 32> session_id;  // inside client_hello; the hook may write it
  std::span<const std::uint8_t, 32> random;
  // Of the X25519 share; of the X25519MLKEM768 share's X25519 half only
  // when no plain X25519 share is sent; empty without either.
  ByteView x25519_private;
  ByteView x25519_public;
};

struct ServerHelloView {
  std::span<const std::uint8_t, 32> random;
  std::uint16_t cipher_suite;
  std::uint16_t group;
  ByteView message;  // the ServerHello handshake message
};

struct Hooks {
  // Called once, after the first ClientHello is encoded and before it is
  // sent or hashed. A second ClientHello (after HelloRetryRequest) repeats
  // the session id this hook left.
  std::function<base::Status(HelloView&)> session_id;
  // Called with the ServerHello (not a HelloRetryRequest) before keys are derived.
  std::function<base::Status(const ServerHelloView&)> server_hello;
  // Replaces the chain check (trust store or pins, and the name); the
  // CertificateVerify signature is checked against the leaf either way.
  std::function<base::Status(std::span<const Bytes> chain, std::string_view server_name)> verify;
  // Names the check `verify` makes, for the ticket key: tickets earned under
  // one check never serve another. A `verify` without a name keeps no
  // tickets.
  std::string verify_name;
};

class Client {
 public:
  // `server_name`, when not empty, replaces the configured one for this
  // connection. `peer` names the server's address and port for the ticket
  // key; empty keeps and offers no tickets.
  Client(std::shared_ptr<const Context> context, base::Random& random, Hooks hooks = {}, std::string server_name = {},
         std::string peer = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Encodes the ClientHello into the output.
  [[nodiscard]] base::Status start();
  // Bytes from the server. A failure is final: the output then holds the
  // alert to send, and every later call returns the same error.
  [[nodiscard]] base::Status feed(ByteView bytes);
  // The server's side of the transport ended. Fine after close_notify; an
  // error of kind kTruncated otherwise.
  [[nodiscard]] base::Status end_of_input();
  // Application data; before the handshake is done it waits and goes out
  // right after the client's Finished.
  [[nodiscard]] base::Status write(ByteView data);
  // Sends KeyUpdate and moves to the next sending key; with `request_peer`
  // the server is asked to update its key too.
  [[nodiscard]] base::Status update_keys(bool request_peer);
  // Sends close_notify; reading goes on until the server's close_notify.
  // During the handshake it cancels it instead: user_canceled and
  // close_notify go out, and the connection fails with kind kClosed.
  [[nodiscard]] base::Status close();

  Bytes take_output();
  Bytes take_data();
  // The same into a caller's buffer (replaced), whose storage the client
  // keeps for its next bytes: a busy connection reuses two buffers instead
  // of allocating per record batch.
  void take_output(Bytes& into);
  void take_data(Bytes& into);
  // Frees the buffers that hold nothing waiting (the record and handshake
  // readers' when nothing partial is in them, the decrypted record's, the
  // output and data buffers when empty), so an idle connection keeps only
  // its keys and state.
  void release_buffers();
  bool has_output() const { return !out_.empty(); }

  bool handshake_done() const { return state_ == State::kConnected; }
  // close_notify arrived: no more application data will come.
  bool peer_closed() const { return peer_closed_; }
  bool failed() const { return failed_.has_value(); }

  const std::string& alpn() const { return alpn_; }
  std::uint16_t cipher_suite() const { return suite_ ? suite_->id : 0; }
  std::uint16_t group() const { return group_; }
  const std::array<std::uint8_t, 32>& server_random() const { return server_random_; }
  // The scheme of the server's CertificateVerify.
  std::uint16_t signature_scheme() const { return signature_scheme_; }
  // The RFC 8879 algorithm the server compressed its certificate with, 0 for none.
  std::uint16_t certificate_compression() const { return certificate_compression_; }
  // Whether the server asked for a second ClientHello.
  bool hello_retried() const { return retried_; }
  // Whether the hello offered a session ticket, and whether the server took it
  // (then no certificate was sent or checked).
  bool offered_ticket() const { return ticket_.has_value(); }
  bool resumed() const { return resumed_; }
  // The key this connection's tickets are kept and looked up under (server
  // name, peer, check); empty when it keeps none.
  std::string ticket_key() const;
  // KeyUpdate messages received from the server.
  std::uint64_t key_updates_received() const { return key_updates_received_; }
  // The first ClientHello as sent (handshake header and body).
  const Bytes& client_hello() const { return client_hello_; }
  const std::vector<Bytes>& peer_certificates() const { return chain_; }

 private:
  enum class State {
    kIdle,
    kWaitServerHello,
    kWaitEncryptedExtensions,
    kWaitCertificate,
    kWaitCertificateAfterRequest,
    kWaitCertificateVerify,
    kWaitFinished,
    kConnected,
    kFailed,
  };

  base::Status abort(base::Error error);
  base::Status on_record(const Record& record);
  base::Status on_alert(ByteView content);
  base::Status on_handshake(const HandshakeMessage& m, bool& keys_changed);
  base::Status on_server_hello(const HandshakeMessage& m, bool& keys_changed);
  base::Status on_hello_retry(const ServerHello& sh, const CipherSuite& suite, const HandshakeMessage& m);
  base::Status on_encrypted_extensions(const HandshakeMessage& m);
  base::Status on_certificate(const HandshakeMessage& m, ByteView body);
  base::Status on_certificate_verify(const HandshakeMessage& m);
  base::Status on_finished(const HandshakeMessage& m);
  base::Status on_key_update(const HandshakeMessage& m);

  void send_change_cipher_spec();
  base::Status send_handshake(HandshakeType type, ByteView body);
  base::Status send_records(ContentType type, ByteView content);
  base::Status send_application(ByteView data);
  base::Status rotate_write_key();
  bool offered(std::uint16_t extension) const;
  // The PSK for the hello about to be encoded, if any: the first hello takes
  // a ticket from the cache; the second keeps it when the suite the
  // HelloRetryRequest named (`retry_suite`) has the ticket's hash.
  std::optional<PskOffer> psk_offer(const CipherSuite* retry_suite);
  // Computes the binder over the hello cut before its binders (after the
  // transcript so far for a second hello) and writes it in.
  base::Status bind_psk(EncodedHello& hello, bool second);
  base::Status on_new_session_ticket(const HandshakeMessage& m);

  std::shared_ptr<const Context> context_;
  base::Random& random_;
  Hooks hooks_;
  std::string server_name_;
  State state_ = State::kIdle;

  HelloPlan plan_;
  std::vector<KeyShare> shares_;
  std::vector<std::uint16_t> offered_extensions_;
  std::array<std::uint8_t, 32> session_id_{};
  Bytes client_hello_;
  bool retried_ = false;
  bool ccs_sent_ = false;
  const CipherSuite* suite_ = nullptr;
  std::uint16_t group_ = 0;
  std::uint16_t signature_scheme_ = 0;
  std::uint16_t certificate_compression_ = 0;
  std::array<std::uint8_t, 32> server_random_{};

  Transcript transcript_;
  std::unique_ptr<KeySchedule> schedule_;
  std::optional<RecordProtection> read_;
  std::optional<RecordProtection> write_;
  Bytes read_secret_, write_secret_;

  std::string peer_;
  std::string ticket_key_;
  std::optional<SessionTicket> ticket_;
  const CipherSuite* ticket_suite_ = nullptr;
  bool psk_sent_ = false;  // the latest hello carries the ticket
  bool resumed_ = false;
  Bytes resumption_secret_;

  RecordReader records_;
  HandshakeReader handshake_;
  Bytes plain_;

  std::vector<Bytes> chain_;
  bool certificate_requested_ = false;
  Bytes certificate_request_context_;
  std::string alpn_;
  bool alps_ = false;
  std::size_t send_limit_ = kMaxPlaintext;

  Bytes out_;
  Bytes data_;
  Bytes pending_;
  bool peer_closed_ = false;
  bool write_closed_ = false;
  std::uint64_t key_updates_received_ = 0;
  std::optional<base::Error> failed_;
};

}  // namespace tavik::engine::tls13
