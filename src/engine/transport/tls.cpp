#include "engine/transport/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <vector>

#include "base/random.h"
#include "base/strfmt.h"
#include "engine/io/relay.h"
#include "engine/tls13/client.h"
#include "engine/tls13/verify.h"
#include "engine/transport/tls13_stream.h"
#include "engine/transport/tls_sessions.h"

namespace tavik::engine {

using base::fail;

namespace {

// Session tickets one TLS block keeps, across its servers.
constexpr std::size_t kHeldSessions = 32;
constexpr std::size_t kHeldSessionsPerServer = 4;

// What the new-session callback needs of its connection (the SSL's app data).
struct TlsSessionSlot {
  std::shared_ptr<OpenSslSessions> sessions;
  std::string key;
};

int tls_keep_session(SSL* ssl, SSL_SESSION* session) {
  auto* slot = static_cast<TlsSessionSlot*>(SSL_get_app_data(ssl));
  if (!slot) return 0;
  slot->sessions->put(slot->key, session);
  return 1;  // the reference is the cache's now
}

// Names the certificate check of a TLS block without holding the pins.
std::string tls_check_name(const TlsClientConfig& config) {
  if (config.insecure) return "insecure";
  if (config.certificate.empty()) return "store";
  std::string all;
  for (const auto& pem : config.certificate) all += std::to_string(pem.size()) + ":" + pem;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(all.data(), all.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "pins:";
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string tls_session_key(const TlsClientConfig& config, const std::string& server_name) {
  return server_name + '\0' + config.peer + '\0' + tls_check_name(config);
}

std::string ssl_error_text(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// TLS over any Stream. OpenSSL reads from `in_` (bytes from the network) and
// writes to `out_` (bytes for the network); we move bytes between those BIOs
// and the inner stream. One reader and one writer may run at once; both may
// need to send (a handshake or alert produced while reading), so sending is
// serialised by `sending_` and a wake-up timer.
class OpenSslStream final : public TlsStream {
 public:
  OpenSslStream(std::unique_ptr<Stream> inner, SSL* ssl, asio::any_io_executor ex, std::unique_ptr<TlsSessionSlot> slot)
      : inner_(std::move(inner)), ssl_(ssl), gate_(ex), slot_(std::move(slot)) {
    SSL_set_app_data(ssl_, slot_.get());
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_, in_, out_);
    gate_.expires_at(asio::steady_timer::time_point::max());
  }
  executor_type get_executor() override { return inner_->get_executor(); }
  ~OpenSslStream() override {
    close();
    SSL_free(ssl_);
  }

  awaitable<error_code> handshake() {
    for (;;) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_);
      {
        auto ec = co_await flush();
        if (ec) co_return ec;
      }
      if (r == 1) co_return error_code{};
      int err = SSL_get_error(ssl_, r);
      if (err != SSL_ERROR_WANT_READ) {
        last_error_ = ssl_error_text("handshake failed");
        long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK) last_error_ = X509_verify_cert_error_string(verify);
        co_return make_error(Errc::protocol);
      }
      error_code filled = co_await fill();
      if (auto ec = filled) {
        last_error_ = ec == asio::error::eof ? "connection closed during handshake" : ec.message();
        co_return ec;
      }
    }
  }

  const std::string& last_error() const { return last_error_; }

  awaitable<ReadResult> read_some(asio::mutable_buffer buffer) override {
    if (buffer.size() == 0) co_return ReadResult{};
    for (;;) {
      ReadResult r = try_read_some(buffer);
      if (BIO_pending(out_) > 0) {
        auto ec = co_await flush();
        if (ec) co_return ReadResult{ec, 0};
      }
      if (r.error != asio::error::would_block) co_return r;
      auto ec = co_await fill();
      if (ec) co_return ReadResult{ec, 0};
    }
  }

  awaitable<error_code> write(asio::const_buffer buffer) override {
    if (closed_) co_return make_error(Errc::closed);
    const char* p = static_cast<const char*>(buffer.data());
    std::size_t left = buffer.size();
    while (left > 0) {
      // Encrypt at most one relay read before sending, so memory stays
      // bounded for large writes and one flush below sends it in one write.
      std::size_t chunk = std::min<std::size_t>(left, kRelayBufferSize);
      ERR_clear_error();
      std::size_t written = 0;
      if (SSL_write_ex(ssl_, p, chunk, &written) != 1) co_return make_error(Errc::protocol);
      p += written;
      left -= written;
      {
        auto ec = co_await flush();
        if (ec) co_return ec;
      }
    }
    co_return error_code{};
  }

  awaitable<error_code> shutdown_write() override {
    if (closed_) co_return make_error(Errc::closed);
    ERR_clear_error();
    SSL_shutdown(ssl_);  // sends close_notify; reading stays possible
    {
      auto ec = co_await flush();
      if (ec) co_return ec;
    }
    co_return co_await inner_->shutdown_write();
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    inner_->close();
    gate_.cancel();
  }

  // Decrypts what is already there, record after record until the buffer is
  // full: what OpenSSL holds, then what the lower stream has without
  // waiting. An end or error behind some data comes with the next call.
  // What reading makes OpenSSL send (a KeyUpdate answer) goes out with the
  // next read_some, wait_readable or write.
  ReadResult try_read_some(asio::mutable_buffer buffer) override {
    if (buffer.size() == 0) return {};
    if (closed_) return {make_error(Errc::closed), 0};
    auto* p = static_cast<char*>(buffer.data());
    std::size_t total = 0;
    PooledBuffer buf;
    for (;;) {
      ERR_clear_error();
      std::size_t got = 0;
      if (SSL_read_ex(ssl_, p + total, buffer.size() - total, &got) == 1) {
        total += got;
        if (total == buffer.size()) return {{}, total};
        continue;
      }
      int err = SSL_get_error(ssl_, 0);
      if (err != SSL_ERROR_WANT_READ) {
        if (total > 0) return {{}, total};
        return {err == SSL_ERROR_ZERO_RETURN ? error_code(asio::error::eof) : make_error(Errc::protocol), 0};
      }
      if (!buf) buf = PooledBuffer::take();
      ReadResult lower = inner_->try_read_some(buf.buffer());
      if (lower.error) return total > 0 ? ReadResult{{}, total} : lower;
      BIO_write(in_, buf.data(), static_cast<int>(lower.size));
    }
  }

  awaitable<error_code> wait_readable() override {
    if (BIO_pending(out_) > 0) {
      auto ec = co_await flush();
      if (ec) co_return ec;
    }
    if (SSL_pending(ssl_) > 0 || BIO_pending(in_) > 0) co_return error_code{};
    co_return co_await inner_->wait_readable();
  }

  std::string alpn() const override {
    const unsigned char* data = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_, &data, &len);
    return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
  }

  bool resumed() const override { return SSL_session_reused(ssl_) == 1; }

 private:
  // Sends everything OpenSSL has produced so far.
  awaitable<error_code> flush() {
    while (sending_) {
      co_await gate_.async_wait(use_nothrow);
      if (closed_) co_return make_error(Errc::closed);
    }
    sending_ = true;
    error_code ec;
    // A pooled buffer, held only while sending: one relay-sized write is one
    // buffer and one write below, and an idle connection keeps nothing.
    PooledBuffer buf = PooledBuffer::take();
    while (!ec && BIO_pending(out_) > 0) {
      int n = BIO_read(out_, buf.data(), static_cast<int>(kPooledBufferCapacity));
      if (n <= 0) break;
      ec = co_await inner_->write(asio::buffer(buf.data(), static_cast<std::size_t>(n)));
    }
    buf.reset();
    sending_ = false;
    gate_.cancel();
    co_return ec;
  }

  // Reads what the network has (up to a relay read) into OpenSSL, through
  // a pooled buffer: a waiting connection holds none.
  awaitable<error_code> fill() {
    PooledBuffer buf = PooledBuffer::take();
    auto r = co_await inner_->read_some(buf.buffer());
    if (r.error) co_return r.error;
    BIO_write(in_, buf.data(), static_cast<int>(r.size));
    co_return error_code{};
  }

  std::unique_ptr<Stream> inner_;
  SSL* ssl_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  asio::steady_timer gate_;
  bool sending_ = false;
  bool closed_ = false;
  std::string last_error_;
  std::unique_ptr<TlsSessionSlot> slot_;
};

}  // namespace

base::Result<TlsClientConfig> parse_tls_client(ConfigObject& tls) {
  TlsClientConfig c;
  for (std::string_view key : {"ech", "fragment", "record_fragment"}) {
    if (auto s = tls.refuse(key); !s) return fail(s.error());
  }
  auto enabled = tls.boolean_or("enabled", false);
  if (!enabled) return fail(enabled.error());
  c.enabled = *enabled;
  auto sni = tls.string_or("server_name", "");
  if (!sni) return fail(sni.error());
  c.server_name = *sni;
  auto alpn = tls.strings_or("alpn", {});
  if (!alpn) return fail(alpn.error());
  c.alpn = *alpn;
  auto insecure = tls.boolean_or("insecure", false);
  if (!insecure) return fail(insecure.error());
  c.insecure = *insecure;
  auto certs = tls.strings_or("certificate", {});
  if (!certs) return fail(certs.error());
  c.certificate = *certs;
  auto utls = tls.object("utls");
  if (!utls) return fail(utls.error());
  if (*utls) {
    auto& u = **utls;
    auto on = u.boolean_or("enabled", false);
    if (!on) return fail(on.error());
    auto fp = u.string_or("fingerprint", "");
    if (!fp) return fail(fp.error());
    if (auto s = u.finish(); !s) return fail(s.error());
    c.utls = *on;
    c.utls_fingerprint = *fp;
  }
  auto reality = tls.object("reality");
  if (!reality) return fail(reality.error());
  if (*reality) {
    auto parsed = parse_reality(**reality);
    if (!parsed) return fail(parsed.error());
    c.reality = std::move(*parsed);
  }
  if (auto s = tls.finish(); !s) return fail(s.error());
  return c;
}

base::Result<TlsClientConfig> parse_required_tls(ConfigObject& outbound, std::string_view protocol,
                                                 const std::string& server) {
  const std::string missing = std::string(protocol) + " needs tls";
  auto tls_obj = outbound.object("tls");
  if (!tls_obj) return base::fail(tls_obj.error());
  if (!*tls_obj) return base::fail(outbound.error("tls", missing));
  auto tls = parse_tls_client(**tls_obj);
  if (!tls) return base::fail(tls.error());
  if (!tls->enabled) return base::fail(outbound.error("tls", missing));
  if (tls->server_name.empty()) tls->server_name = server;
  return tls;
}

TlsClient::~TlsClient() {
  if (ctx_) SSL_CTX_free(ctx_);
}

std::size_t TlsClient::held_sessions() const {
  if (sessions_) return sessions_->size();
  auto* own_sessions = own_ ? own_->sessions() : nullptr;
  return own_sessions ? own_sessions->size() : 0;
}

namespace {

base::Result<std::shared_ptr<const tls13::Context>> own_context(const TlsClientConfig& config) {
  tls13::ClientConfig cc;
  cc.server_name = config.server_name;
  cc.alpn = config.alpn;
  cc.fingerprint = config.utls ? config.utls_fingerprint : "";
  if (!config.reality.enabled) cc.certificate = config.certificate;
  // REALITY's session id and temporary certificate belong to one connection:
  // nothing to resume.
  if (!config.reality.enabled) cc.session_tickets = kHeldSessions;
  cc.clock = config.clock;
  // The REALITY server's temporary certificate is Ed25519, and a server on
  // OpenSSL signs with it only when ed25519 (0x0807) is offered. Chromium
  // does not offer it, so this departs from the browser's hello here.
  if (config.reality.enabled) cc.extra_signature_algorithms = {tls13::sig::kEd25519};
  auto context = tls13::Context::create(std::move(cc), base::crypto_random());
  if (!context) return fail(context.error());
  return *context;
}

}  // namespace

base::Result<std::shared_ptr<TlsClient>> TlsClient::create(const TlsClientConfig& config) {
  std::shared_ptr<TlsClient> c(new TlsClient());
  c->config_ = config;
  if (config.own_client()) {
    auto context = own_context(config);
    if (!context) return fail(context.error());
    c->own_ = std::move(*context);
    return c;
  }
  c->ctx_ = SSL_CTX_new(TLS_client_method());
  if (!c->ctx_) return fail("tls: " + ssl_error_text("cannot create context"));
  SSL_CTX_set_min_proto_version(c->ctx_, TLS1_2_VERSION);
  SSL_CTX_set_mode(c->ctx_, SSL_MODE_RELEASE_BUFFERS);
  // Sessions go to our cache (tls_sessions.h), not OpenSSL's.
  SSL_CTX_set_session_cache_mode(c->ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(c->ctx_, tls_keep_session);
  c->sessions_ = std::make_shared<OpenSslSessions>(kHeldSessions, kHeldSessionsPerServer,
                                                   config.clock ? *config.clock : base::real_clock());
  if (!config.insecure) {
    SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER, nullptr);
    if (config.certificate.empty()) {
      SSL_CTX_set_default_verify_paths(c->ctx_);
    } else {
      X509_STORE* store = X509_STORE_new();
      for (const auto& pem : config.certificate) {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        int added = 0;
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
          X509_STORE_add_cert(store, cert);
          X509_free(cert);
          ++added;
        }
        BIO_free(bio);
        ERR_clear_error();
        if (added == 0) {
          X509_STORE_free(store);
          return fail("tls: certificate: no PEM certificate found");
        }
      }
      // A pinned certificate may be the server's own (self-signed or a leaf).
      X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
      SSL_CTX_set_cert_store(c->ctx_, store);
    }
  }
  if (!config.alpn.empty()) {
    std::string wire;
    for (const auto& p : config.alpn) {
      if (p.empty() || p.size() > 255) return fail("tls: alpn: invalid protocol name");
      wire += static_cast<char>(p.size());
      wire += p;
    }
    SSL_CTX_set_alpn_protos(c->ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  return c;
}

awaitable<base::Result<std::unique_ptr<TlsStream>>> TlsClient::handshake(std::unique_ptr<Stream> inner,
                                                                         std::string server_name) {
  auto ex = co_await asio::this_coro::executor;
  if (server_name.empty()) server_name = config_.server_name;
  if (own_) co_return co_await own_handshake(std::move(inner), std::move(server_name));
  SSL* ssl = SSL_new(ctx_);
  if (!ssl) co_return fail("tls: " + ssl_error_text("cannot create session"));
  SSL_set_connect_state(ssl);
  error_code ec;
  auto ip = asio::ip::make_address(server_name, ec);
  bool is_ip = !ec;
  if (!server_name.empty() && !is_ip) SSL_set_tlsext_host_name(ssl, server_name.c_str());
  if (!config_.insecure && !server_name.empty()) {
    if (is_ip)
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str());
    else
      SSL_set1_host(ssl, server_name.c_str());
  }
  (void)ip;
  std::unique_ptr<TlsSessionSlot> slot;
  if (!config_.peer.empty()) {
    slot = std::make_unique<TlsSessionSlot>(TlsSessionSlot{sessions_, tls_session_key(config_, server_name)});
    if (SSL_SESSION* held = sessions_->take(slot->key)) {
      SSL_set_session(ssl, held);
      SSL_SESSION_free(held);
    }
  }
  auto stream = std::make_unique<OpenSslStream>(std::move(inner), ssl, ex, std::move(slot));
  error_code shook = co_await stream->handshake();
  if (shook) {
    std::string why = stream->last_error();
    stream->close();
    co_return fail("tls handshake: " + why);
  }
  co_return std::unique_ptr<TlsStream>(std::move(stream));
}

awaitable<base::Result<std::unique_ptr<TlsStream>>> TlsClient::own_handshake(std::unique_ptr<Stream> inner,
                                                                             std::string server_name) {
  tls13::Hooks hooks;
  if (config_.reality.enabled) {
    hooks = reality_hooks(config_.reality);
  } else if (config_.insecure) {
    hooks.verify = [](std::span<const tls13::Bytes>, std::string_view) { return base::ok(); };
    hooks.verify_name = "insecure";
  }
  auto stream = std::make_unique<Tls13Stream>(
      std::move(inner), own_, std::move(hooks), std::move(server_name), base::crypto_random(),
      Tls13Stream::Options{.record_reads = config_.record_reads, .peer = config_.peer});
  auto shook = co_await stream->handshake();
  if (!shook) {
    stream->close();
    co_return fail(shook.error());
  }
  co_return std::unique_ptr<TlsStream>(std::move(stream));
}

}  // namespace tavik::engine
