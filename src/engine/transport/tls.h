#pragma once
// TLS client as a Stream decorator over any Stream (TCP, a detour, another
// TLS), on one of two engines chosen per TLS block:
//   - our own TLS 1.3 client (transport/tls13_stream.h on engine/tls13) when
//     the block has "utls" enabled (its "fingerprint" is the ClientHello sent;
//     empty means chrome, an unknown name is a "parse config:" error) or a
//     "reality" object enabled (transport/reality.h; chrome unless "utls"
//     names another fingerprint); also when an outbound asks for record
//     reads (the Vision flow). TLS 1.3 only.
//   - OpenSSL with memory BIOs otherwise (TLS 1.2 and 1.3), the client of
//     the control plane and of plain TLS nodes.
// Both verify the server against the system trust store, or only against the
// pinned "certificate" list when one is given, and check the name in
// "server_name"; "insecure" turns that check off. REALITY replaces it with
// its own (the server's temporary certificate must carry our AuthKey).
//
// Both resume TLS sessions: tickets (and TLS 1.2 sessions) are kept per
// TlsClient, keyed by server name, peer address and port and the
// certificate check, in a bounded cache; a TLS 1.3 ticket is used once. A
// resumed session skips the certificate; a refused ticket means a full
// handshake with the full check. REALITY keeps no tickets (its session id
// and the server's temporary certificate belong to one connection), and
// neither does ShadowTLS, which runs its own client.
//
// In an outbound:
//   auto tls = parse_tls_client(obj);                        // the "tls" object
//   auto client = TlsClient::create(*tls);                   // once, at build time
//   auto secured = co_await (*client)->handshake(std::move(tcp));  // per connection
// Blocks asking for what is not built yet ("ech", "fragment",
// "record_fragment") are refused.

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "engine/io/asio.h"
#include "engine/core/config_object.h"
#include "engine/io/stream.h"
#include "engine/transport/reality.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tavik::engine {

namespace tls13 {
class Context;
}

struct TlsClientConfig {
  bool enabled = false;
  std::string server_name;
  std::vector<std::string> alpn;
  bool insecure = false;
  std::vector<std::string> certificate;  // PEM texts; when set, the only trust anchors
  bool utls = false;                     // send the browser-shaped ClientHello of utls_fingerprint (our own client)
  std::string utls_fingerprint;
  RealityConfig reality;
  // Not from the document: hand out one record's plaintext at a time and let
  // the outbound take a direction raw (Tls13Stream::raw_reads, the Vision
  // flow). Implies our own client.
  bool record_reads = false;
  // Not from the document: the server's address and port ("host:port"),
  // part of the key session tickets are kept under; empty keeps none.
  std::string peer;
  // Not from the document: the clock tickets age by; null is the real one.
  base::Clock* clock = nullptr;

  bool own_client() const { return utls || reality.enabled || record_reads; }
};

// Reads a "tls" object: enabled, server_name, alpn, insecure, certificate,
// utls, reality. The caller sets `peer` (the outbound knows the address).
[[nodiscard]] base::Result<TlsClientConfig> parse_tls_client(ConfigObject& tls);

// The "tls" object of an outbound that cannot go without it: missing or not
// enabled is "<protocol> needs tls"; an empty server_name becomes `server`.
[[nodiscard]] base::Result<TlsClientConfig> parse_required_tls(ConfigObject& outbound, std::string_view protocol,
                                                               const std::string& server);

class TlsStream : public Stream {
 public:
  // The protocol the server chose by ALPN ("h2"), empty when none.
  virtual std::string alpn() const = 0;
  // Whether the handshake resumed a session (no certificate was checked).
  virtual bool resumed() const = 0;
};

// Sessions OpenSSL hands over after a handshake, kept for the next ones.
class OpenSslSessions;

class TlsClient {
 public:
  [[nodiscard]] static base::Result<std::shared_ptr<TlsClient>> create(const TlsClientConfig& config);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Runs the handshake over `inner`; `server_name` overrides the configured one when not empty.
  [[nodiscard]] awaitable<base::Result<std::unique_ptr<TlsStream>>> handshake(std::unique_ptr<Stream> inner,
                                                                              std::string server_name = {});
  const TlsClientConfig& config() const { return config_; }
  // Session tickets (or TLS 1.2 sessions) held for later connections.
  std::size_t held_sessions() const;

 private:
  TlsClient() = default;
  [[nodiscard]] awaitable<base::Result<std::unique_ptr<TlsStream>>> own_handshake(std::unique_ptr<Stream> inner,
                                                                                  std::string server_name);
  TlsClientConfig config_;
  SSL_CTX* ctx_ = nullptr;                     // OpenSSL
  std::shared_ptr<OpenSslSessions> sessions_;  // OpenSSL
  std::shared_ptr<const tls13::Context> own_;  // our own client
};

}  // namespace tavik::engine
