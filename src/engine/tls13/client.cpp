#include "engine/tls13/client.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/tls13/errors.h"

namespace tavik::engine::tls13 {
namespace {

// The last eight bytes of a TLS 1.3 server's random when it negotiates TLS
// 1.2 ("DOWNGRD" 01) or an older version ("DOWNGRD" 00), RFC 8446 4.1.3.
constexpr std::uint8_t kDowngradeTls12[8] = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x01};
constexpr std::uint8_t kDowngradeTls11[8] = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x00};

std::string hex16(std::uint16_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", v);
  return text;
}

std::string version_name(std::uint16_t v) {
  switch (v) {
    case 0x0300:
      return "SSL 3.0";
    case 0x0301:
      return "TLS 1.0";
    case 0x0302:
      return "TLS 1.1";
    case 0x0303:
      return "TLS 1.2";
    case 0x0304:
      return "TLS 1.3";
  }
  return "version " + hex16(v);
}

template <class T>
bool contains(const std::vector<T>& list, T v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

base::Status unexpected(std::string what) { return base::fail("tls: unexpected " + what, kUnexpectedMessage); }

// Names a set of pinned certificates without holding them: a digest of the PEM texts.
std::string pins_name(const std::vector<std::string>& pins) {
  if (pins.empty()) return "store";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  bool good = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  for (const auto& pem : pins) {
    const std::uint8_t len[4] = {static_cast<std::uint8_t>(pem.size() >> 24),
                                 static_cast<std::uint8_t>(pem.size() >> 16),
                                 static_cast<std::uint8_t>(pem.size() >> 8), static_cast<std::uint8_t>(pem.size())};
    good = good && EVP_DigestUpdate(ctx, len, 4) == 1 && EVP_DigestUpdate(ctx, pem.data(), pem.size()) == 1;
  }
  good = good && EVP_DigestFinal_ex(ctx, digest, &n) == 1;
  EVP_MD_CTX_free(ctx);
  std::string out = "pins:";
  if (!good) return out + "?";
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Tickets a context keeps for one server at most (servers send one or two
// after each handshake).
constexpr std::size_t kTicketsPerServer = 4;

}  // namespace

base::Result<std::shared_ptr<const Context>> Context::create(ClientConfig config, base::Random& random) {
  std::shared_ptr<Context> c(new Context());
  auto profile = find_profile(config.fingerprint, random);
  if (!profile) return base::fail(profile.error());
  c->profile_ = std::move(*profile);
  c->per_connection_ = config.fingerprint == "randomized";
  auto verifier = CertificateVerifier::create(config.certificate);
  if (!verifier) return base::fail(verifier.error());
  c->verifier_ = std::move(*verifier);
  if (config.max_handshake_message < 1024) config.max_handshake_message = 1024;
  c->verification_ = pins_name(config.certificate);
  if (config.session_tickets > 0 && !c->per_connection_ && !c->profile_.psk_modes.empty()) {
    base::Clock& clock = config.clock ? *config.clock : base::real_clock();
    c->sessions_ = std::make_shared<SessionCache>(config.session_tickets, kTicketsPerServer, clock);
  }
  c->config_ = std::move(config);
  return std::shared_ptr<const Context>(std::move(c));
}

base::Result<Profile> Context::profile(base::Random& random) const {
  Profile p;
  if (per_connection_) {
    auto drawn = randomized_profile(random);
    if (!drawn) return base::fail(drawn.error());
    p = std::move(*drawn);
  } else {
    p = profile_;
  }
  for (auto scheme : config_.extra_signature_algorithms) {
    if (!contains(p.signature_algorithms, scheme)) p.signature_algorithms.push_back(scheme);
  }
  return p;
}

Client::Client(std::shared_ptr<const Context> context, base::Random& random, Hooks hooks, std::string server_name,
               std::string peer)
    : context_(std::move(context)),
      random_(random),
      hooks_(std::move(hooks)),
      server_name_(server_name.empty() ? context_->config().server_name : std::move(server_name)),
      peer_(std::move(peer)),
      handshake_(context_->config().max_handshake_message) {}

Client::~Client() {
  if (ticket_) wipe(*ticket_);
  wipe(resumption_secret_);
  wipe(read_secret_);
  wipe(write_secret_);
  wipe(plain_);
  wipe(pending_);
}

Bytes Client::take_output() { return std::exchange(out_, {}); }
Bytes Client::take_data() { return std::exchange(data_, {}); }

void Client::take_output(Bytes& into) {
  into.clear();
  std::swap(into, out_);
}

void Client::take_data(Bytes& into) {
  into.clear();
  std::swap(into, data_);
}

void Client::release_buffers() {
  records_.release();
  handshake_.release();
  wipe(plain_);
  plain_.shrink_to_fit();
  if (out_.empty()) Bytes().swap(out_);
  if (data_.empty()) Bytes().swap(data_);
}

bool Client::offered(std::uint16_t extension) const { return contains(offered_extensions_, extension); }

base::Status Client::abort(base::Error error) {
  if (failed_) return base::fail(*failed_);
  // The transport is gone, or the server ended things itself: no alert.
  bool send_alert = !error.is(kTruncated) && !error.is(kPeerAlert) && !error.is(kClosed) && !write_closed_;
  if (send_alert) {
    const std::uint8_t alert[2] = {2, static_cast<std::uint8_t>(alert_for(error.kind()))};
    if (write_) {
      (void)write_->seal(ContentType::kAlert, alert, 0, out_);
    } else if (state_ != State::kIdle) {
      write_plaintext_record(ContentType::kAlert, alert, out_);
    }
  }
  failed_ = error;
  state_ = State::kFailed;
  write_closed_ = true;
  read_.reset();
  write_.reset();
  shares_.clear();
  return base::fail(std::move(error));
}

std::string Client::ticket_key() const {
  if (!context_->sessions() || peer_.empty() || hooks_.session_id) return {};
  if (hooks_.verify && hooks_.verify_name.empty()) return {};
  std::string key = server_name_;
  for (const std::string* part : {&peer_, &context_->verification(), &hooks_.verify_name}) {
    key += '\0';
    key += *part;
  }
  key += hooks_.verify ? "\0hook" : "\0chain";
  return key;
}

std::optional<PskOffer> Client::psk_offer(const CipherSuite* retry_suite) {
  psk_sent_ = false;
  if (!retry_suite) {
    if (ticket_key_.empty()) return std::nullopt;
    ticket_ = context_->sessions()->take(ticket_key_);
    if (!ticket_) return std::nullopt;
    ticket_suite_ = find_cipher_suite(ticket_->cipher_suite);
    // Any offered suite with the ticket's hash can take the PSK.
    bool usable = ticket_suite_ && std::any_of(plan_.profile.cipher_suites.begin(), plan_.profile.cipher_suites.end(),
                                               [&](std::uint16_t id) {
                                                 const CipherSuite* s = find_cipher_suite(id);
                                                 return s && same_hash(*s, *ticket_suite_);
                                               });
    if (!usable) {
      wipe(*ticket_);
      ticket_.reset();
      return std::nullopt;
    }
  } else if (!ticket_ || !same_hash(*retry_suite, *ticket_suite_)) {
    return std::nullopt;
  }
  auto age =
      std::chrono::duration_cast<std::chrono::milliseconds>(context_->sessions()->clock().now() - ticket_->received);
  psk_sent_ = true;
  return PskOffer{.identity = ticket_->ticket,
                  .obfuscated_age = static_cast<std::uint32_t>(age.count()) + ticket_->age_add,
                  .binder_len = ticket_suite_->hash_len};
}

base::Status Client::bind_psk(EncodedHello& hello, bool second) {
  ByteView truncated = ByteView(hello.message).first(hello.binders_offset);
  base::Result<Bytes> hash = base::fail("tls: hash failed", kInternal);
  if (second) {
    hash = transcript_.hash_with(truncated);
  } else {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (EVP_Digest(truncated.data(), truncated.size(), out.data(), &n, ticket_suite_->md(), nullptr) == 1) {
      out.resize(n);
      hash = std::move(out);
    }
  }
  if (!hash) return base::fail(hash.error());
  auto binder = psk_binder(*ticket_suite_, ticket_->psk, *hash);
  if (!binder) return base::fail(binder.error());
  std::memcpy(hello.message.data() + hello.binders_offset + 3, binder->data(), binder->size());
  return base::ok();
}

base::Status Client::start() {
  if (failed_) return base::fail(*failed_);
  if (state_ != State::kIdle) return base::fail("tls: start() called twice", kInternal);
  auto profile = context_->profile(random_);
  if (!profile) return abort(profile.error());
  auto plan = plan_client_hello(std::move(*profile), {server_name_, context_->config().alpn}, random_);
  if (!plan) return abort(plan.error());
  plan_ = std::move(*plan);
  offered_extensions_ = offered_extension_types(plan_);
  for (auto g : first_share_groups(plan_.profile)) {
    auto share = KeyShare::generate(g, random_);
    if (!share) return abort(share.error());
    shares_.push_back(std::move(*share));
  }
  ticket_key_ = ticket_key();
  auto psk = psk_offer(nullptr);
  auto hello = encode_client_hello(plan_, shares_, false, {}, psk ? &*psk : nullptr);
  if (!hello) return abort(hello.error());
  if (psk) {
    auto bound = bind_psk(*hello, false);
    if (!bound) return abort(bound.error());
  }
  Bytes& message = hello->message;
  if (hooks_.session_id) {
    HelloView view{
        .client_hello = message,
        .session_id = std::span<std::uint8_t, 32>(message.data() + hello->session_id_offset, 32),
        .random = std::span<const std::uint8_t, 32>(message.data() + hello->random_offset, 32),
    };
    // The plain X25519 share first, as REALITY servers read it; the hybrid's
    // X25519 half only when there is no plain one.
    for (std::uint16_t want : {kGroupX25519, kGroupX25519MlKem768}) {
      for (const auto& s : shares_) {
        if (s.group() == want && view.x25519_private.empty() && !s.x25519_private().empty()) {
          view.x25519_private = s.x25519_private();
          view.x25519_public = s.x25519_public();
        }
      }
    }
    auto hooked = hooks_.session_id(view);
    if (!hooked) return abort(hooked.error());
  }
  std::memcpy(session_id_.data(), message.data() + hello->session_id_offset, 32);
  client_hello_ = message;
  transcript_.add(message);
  state_ = State::kWaitServerHello;
  // The first ClientHello's record says TLS 1.0, as browsers' do.
  for (std::size_t at = 0; at < message.size(); at += kMaxPlaintext) {
    write_plaintext_record(ContentType::kHandshake,
                           ByteView(message).subspan(at, std::min(kMaxPlaintext, message.size() - at)), out_, 0x0301);
  }
  return base::ok();
}

base::Status Client::feed(ByteView bytes) {
  if (failed_) return base::fail(*failed_);
  if (state_ == State::kIdle)
    return abort(base::Error("tls: bytes arrived before the ClientHello", kUnexpectedMessage));
  // After close_notify everything is ignored (RFC 8446 6.1).
  if (peer_closed_) return base::ok();
  records_.feed(bytes);
  for (;;) {
    auto record = records_.next();
    if (!record) return abort(record.error());
    if (!*record) break;
    auto handled = on_record(**record);
    if (!handled) return abort(handled.error());
    if (peer_closed_) break;
  }
  return base::ok();
}

base::Status Client::end_of_input() {
  if (failed_) return base::fail(*failed_);
  if (peer_closed_) return base::ok();
  if (state_ != State::kConnected) {
    return abort(base::Error("tls: the server closed the connection during the handshake", kTruncated));
  }
  if (records_.has_partial() || !handshake_.empty()) {
    return abort(base::Error("tls: the connection ended inside a record", kTruncated));
  }
  return abort(base::Error("tls: the server closed the connection without close_notify (the data may be cut short)",
                           kTruncated));
}

base::Status Client::on_record(const Record& record) {
  ByteView content;
  ContentType type = record.type;
  if (type == ContentType::kChangeCipherSpec) {
    // The middlebox-compatibility record (RFC 8446 5 and D.4): one byte 1,
    // unprotected, between the ClientHello and the server's Finished.
    bool in_handshake = state_ != State::kConnected;
    if (!in_handshake || record.body.size() != 1 || record.body[0] != 1) return unexpected("change_cipher_spec");
    return base::ok();
  }
  if (read_) {
    auto inner = read_->open(record, plain_);
    if (!inner) return base::fail(inner.error());
    type = *inner;
    content = plain_;
  } else {
    if (type == ContentType::kApplicationData) return unexpected("application data before the handshake keys");
    if (record.body.size() > kMaxPlaintext) {
      return base::fail("tls: plaintext record of " + std::to_string(record.body.size()) + " bytes", kTooLarge);
    }
    content = record.body;
  }
  switch (type) {
    case ContentType::kAlert:
      return on_alert(content);
    case ContentType::kApplicationData:
      if (state_ != State::kConnected) return unexpected("application data during the handshake");
      data_.insert(data_.end(), content.begin(), content.end());
      return base::ok();
    case ContentType::kHandshake: {
      if (content.empty()) return base::fail("tls: empty handshake record", kDecodeError);
      auto added = handshake_.add(content);
      if (!added) return added;
      while (auto m = handshake_.next()) {
        bool keys_changed = false;
        auto handled = on_handshake(*m, keys_changed);
        if (!handled) return handled;
        // Messages may not straddle a change of keys (RFC 8446 5.1).
        if (keys_changed && !handshake_.empty()) {
          return unexpected("handshake data in the same record as a message that changes keys");
        }
        if (state_ == State::kFailed) break;
      }
      return base::ok();
    }
    default:
      return unexpected("record type " + std::to_string(static_cast<int>(type)));
  }
}

base::Status Client::on_alert(ByteView content) {
  if (content.size() != 2) return base::fail("tls: malformed alert", kDecodeError);
  std::uint8_t description = content[1];
  if (description == static_cast<std::uint8_t>(Alert::kCloseNotify)) {
    if (state_ != State::kConnected) {
      return base::fail("tls: the server sent close_notify before the handshake finished", kPeerAlert);
    }
    peer_closed_ = true;
    return base::ok();
  }
  // user_canceled announces a close_notify; every other alert is fatal in TLS 1.3.
  if (description == static_cast<std::uint8_t>(Alert::kUserCanceled)) return base::ok();
  return base::fail("tls: the server sent alert " + alert_name(description), kPeerAlert);
}

base::Status Client::on_handshake(const HandshakeMessage& m, bool& keys_changed) {
  auto expect = [&](HandshakeType type, std::string_view name) -> base::Status {
    if (m.type != type) {
      return unexpected("handshake message " + std::to_string(static_cast<int>(m.type)) + " (waiting for " +
                        std::string(name) + ")");
    }
    return base::ok();
  };
  switch (state_) {
    case State::kWaitServerHello: {
      auto ok = expect(HandshakeType::kServerHello, "ServerHello");
      if (!ok) return ok;
      return on_server_hello(m, keys_changed);
    }
    case State::kWaitEncryptedExtensions: {
      auto ok = expect(HandshakeType::kEncryptedExtensions, "EncryptedExtensions");
      if (!ok) return ok;
      return on_encrypted_extensions(m);
    }
    case State::kWaitCertificate:
    case State::kWaitCertificateAfterRequest:
      if (m.type == HandshakeType::kCertificateRequest && state_ == State::kWaitCertificate) {
        auto request = parse_certificate_request(m.body);
        if (!request) return base::fail(request.error());
        certificate_requested_ = true;
        certificate_request_context_.assign(request->request_context.begin(), request->request_context.end());
        transcript_.add(m.raw);
        state_ = State::kWaitCertificateAfterRequest;
        return base::ok();
      }
      if (m.type == HandshakeType::kCompressedCertificate) {
        if (!offered(ext::kCompressCertificate)) return unexpected("CompressedCertificate (compression not offered)");
        auto body =
            decompress_certificate(m.body, plan_.profile.cert_compression, context_->config().max_handshake_message);
        if (!body) return base::fail(body.error());
        certificate_compression_ = static_cast<std::uint16_t>(m.body[0] << 8 | m.body[1]);
        return on_certificate(m, *body);
      }
      if (m.type == HandshakeType::kCertificate) return on_certificate(m, m.body);
      return unexpected("handshake message " + std::to_string(static_cast<int>(m.type)) + " (waiting for Certificate)");
    case State::kWaitCertificateVerify: {
      auto ok = expect(HandshakeType::kCertificateVerify, "CertificateVerify");
      if (!ok) return ok;
      return on_certificate_verify(m);
    }
    case State::kWaitFinished: {
      auto ok = expect(HandshakeType::kFinished, "Finished");
      if (!ok) return ok;
      keys_changed = true;
      return on_finished(m);
    }
    case State::kConnected:
      if (m.type == HandshakeType::kNewSessionTicket) return on_new_session_ticket(m);
      if (m.type == HandshakeType::kKeyUpdate) {
        keys_changed = true;
        return on_key_update(m);
      }
      return unexpected("handshake message " + std::to_string(static_cast<int>(m.type)) + " after the handshake");
    default:
      return unexpected("handshake message");
  }
}

base::Status Client::on_server_hello(const HandshakeMessage& m, bool& keys_changed) {
  auto parsed = parse_server_hello(m.body);
  if (!parsed) return base::fail(parsed.error());
  const ServerHello& sh = *parsed;
  if (!sh.supported_version) {
    std::string text =
        "tls: the server answered with " + version_name(sh.legacy_version) + "; this client speaks TLS 1.3 only";
    ByteView tail = ByteView(sh.random).last(8);
    if (std::memcmp(tail.data(), kDowngradeTls12, 8) == 0 || std::memcmp(tail.data(), kDowngradeTls11, 8) == 0) {
      text += " (its random carries the TLS 1.3 downgrade sentinel: something between us forced the older version)";
    }
    return base::fail(text, kProtocolVersion);
  }
  if (*sh.supported_version != 0x0304) {
    return base::fail("tls: the server chose " + version_name(*sh.supported_version) +
                          " in supported_versions; this client speaks TLS 1.3 only",
                      kProtocolVersion);
  }
  if (sh.legacy_version != 0x0303) {
    return base::fail("tls: ServerHello with legacy version " + hex16(sh.legacy_version), kProtocolVersion);
  }
  if (sh.session_id.size() != session_id_.size() ||
      std::memcmp(sh.session_id.data(), session_id_.data(), session_id_.size()) != 0) {
    return base::fail("tls: the server did not echo the session id", kIllegalParameter);
  }
  if (sh.compression != 0) return base::fail("tls: the server chose a compression method", kIllegalParameter);
  const CipherSuite* suite = find_cipher_suite(sh.cipher_suite);
  if (!suite || !contains(plan_.profile.cipher_suites, sh.cipher_suite)) {
    return base::fail("tls: the server chose cipher suite " + hex16(sh.cipher_suite) + ", which was not offered",
                      kIllegalParameter);
  }
  if (suite_ && suite_ != suite) {
    return base::fail("tls: the ServerHello's cipher suite differs from the HelloRetryRequest's", kIllegalParameter);
  }
  for (const auto& e : sh.extensions) {
    bool allowed = e.type == ext::kSupportedVersions || e.type == ext::kKeyShare ||
                   (sh.hello_retry_request && e.type == ext::kCookie) ||
                   (!sh.hello_retry_request && e.type == ext::kPreSharedKey && psk_sent_);
    if (!allowed) {
      return base::fail("tls: the server's " +
                            std::string(sh.hello_retry_request ? "HelloRetryRequest" : "ServerHello") +
                            " carries extension " + std::to_string(e.type) + ", which it may not",
                        kUnsupportedExtension);
    }
  }
  if (sh.hello_retry_request) return on_hello_retry(sh, *suite, m);

  if (!sh.key_share_group) return base::fail("tls: ServerHello without key_share", kIllegalParameter);
  const KeyShare* share = nullptr;
  for (const auto& s : shares_)
    if (s.group() == *sh.key_share_group) share = &s;
  if (!share) {
    return base::fail(
        "tls: the server's key share is for " + group_name(*sh.key_share_group) + ", for which no share was sent",
        kIllegalParameter);
  }
  if (sh.selected_identity) {
    // One identity was offered; a server that takes a PSK takes it with a suite of its hash.
    if (*sh.selected_identity != 0) {
      return base::fail(
          "tls: the server selected PSK identity " + std::to_string(*sh.selected_identity) + ", which was not offered",
          kIllegalParameter);
    }
    if (!same_hash(*suite, *ticket_suite_)) {
      return base::fail("tls: the server took the session ticket with a cipher suite of another hash",
                        kIllegalParameter);
    }
    resumed_ = true;
  }
  suite_ = suite;
  group_ = *sh.key_share_group;
  server_random_ = sh.random;
  if (hooks_.server_hello) {
    auto hooked = hooks_.server_hello(ServerHelloView{server_random_, suite->id, group_, m.raw});
    if (!hooked) return hooked;
  }
  auto selected = transcript_.select(*suite);
  if (!selected) return selected;
  transcript_.add(m.raw);
  auto secret = share->shared_secret(sh.key_share);
  if (!secret) return base::fail(secret.error());
  auto hash = transcript_.hash();
  if (!hash) return base::fail(hash.error());
  schedule_ = std::make_unique<KeySchedule>(*suite);
  auto derived = schedule_->derive_handshake(*secret, *hash, resumed_ ? ByteView(ticket_->psk) : ByteView());
  wipe(*secret);
  if (ticket_) {
    wipe(*ticket_);  // used or refused: either way never offered again
    ticket_->ticket.clear();
  }
  if (!derived) return derived;
  auto read = RecordProtection::create(*suite, schedule_->server_handshake_secret());
  auto write = RecordProtection::create(*suite, schedule_->client_handshake_secret());
  if (!read || !write) return base::fail("tls: traffic key setup failed", kInternal);
  read_ = std::move(*read);
  write_ = std::move(*write);
  shares_.clear();
  keys_changed = true;
  state_ = State::kWaitEncryptedExtensions;
  return base::ok();
}

base::Status Client::on_hello_retry(const ServerHello& sh, const CipherSuite& suite, const HandshakeMessage& m) {
  if (retried_) return unexpected("second HelloRetryRequest");
  retried_ = true;
  if (!sh.key_share_group && sh.cookie.empty()) {
    return base::fail("tls: a HelloRetryRequest that asks for no change", kIllegalParameter);
  }
  if (sh.key_share_group) {
    std::uint16_t g = *sh.key_share_group;
    bool sent = std::any_of(shares_.begin(), shares_.end(), [&](const KeyShare& s) { return s.group() == g; });
    if (is_grease(g) || !contains(plan_.profile.groups, g) || sent) {
      return base::fail("tls: the HelloRetryRequest asks for " + group_name(g) +
                            (sent ? ", which was already sent" : ", which was not offered"),
                        kIllegalParameter);
    }
    if (!can_make_share(g)) {
      return base::fail("tls: the server asks for " + group_name(g) + ", which this client cannot compute",
                        kHandshakeFailure);
    }
    auto share = KeyShare::generate(g, random_);
    if (!share) return base::fail(share.error());
    shares_.clear();
    shares_.push_back(std::move(*share));
  }
  suite_ = &suite;
  auto selected = transcript_.select(suite);
  if (!selected) return selected;
  auto folded = transcript_.fold_for_retry();
  if (!folded) return folded;
  transcript_.add(m.raw);

  auto psk = psk_offer(&suite);
  auto hello = encode_client_hello(plan_, shares_, true, sh.cookie, psk ? &*psk : nullptr);
  if (!hello) return base::fail(hello.error());
  std::memcpy(hello->message.data() + hello->session_id_offset, session_id_.data(), session_id_.size());
  if (psk) {
    auto bound = bind_psk(*hello, true);
    if (!bound) return bound;
  }
  if (!ccs_sent_) send_change_cipher_spec();
  transcript_.add(hello->message);
  for (std::size_t at = 0; at < hello->message.size(); at += kMaxPlaintext) {
    write_plaintext_record(ContentType::kHandshake,
                           ByteView(hello->message).subspan(at, std::min(kMaxPlaintext, hello->message.size() - at)),
                           out_);
  }
  return base::ok();
}

base::Status Client::on_encrypted_extensions(const HandshakeMessage& m) {
  Reader r(m.body);
  ByteView block;
  if (!r.vec(2, block) || !r.done()) return base::fail("tls: malformed EncryptedExtensions", kDecodeError);
  auto list = parse_extensions(block);
  if (!list) return base::fail(list.error());
  for (const auto& e : *list) {
    if (!offered(e.type)) {
      return base::fail(
          "tls: the server's EncryptedExtensions carry extension " + std::to_string(e.type) + ", which was not offered",
          kUnsupportedExtension);
    }
    switch (e.type) {
      case ext::kServerName:
        if (!e.data.empty()) return base::fail("tls: malformed server_name answer", kDecodeError);
        break;
      case ext::kAlpn: {
        auto proto = parse_alpn_selection(e.data);
        if (!proto) return base::fail(proto.error());
        if (!contains(context_->config().alpn, *proto)) {
          return base::fail("tls: the server chose protocol \"" + *proto + "\", which was not offered",
                            kIllegalParameter);
        }
        alpn_ = *proto;
        break;
      }
      case ext::kRecordSizeLimit: {
        Reader x(e.data);
        std::uint16_t limit = 0;
        if (!x.u16(limit) || !x.done() || limit < 64)
          return base::fail("tls: malformed record_size_limit", kDecodeError);
        // In TLS 1.3 the limit counts the content type byte (RFC 8449 4).
        send_limit_ = std::min<std::size_t>(kMaxPlaintext, limit - 1u);
        break;
      }
      case ext::kApplicationSettings:
        alps_ = true;
        break;
      case ext::kSupportedGroups:       // the server's preference; nothing to do
      case ext::kEncryptedClientHello:  // retry configs answer our GREASE; never used
      case ext::kTrustAnchors:
        break;
      default:
        return base::fail("tls: extension " + std::to_string(e.type) + " may not appear in EncryptedExtensions",
                          kIllegalParameter);
    }
  }
  if (alps_ && alpn_ != "h2") return base::fail("tls: application settings without h2", kIllegalParameter);
  transcript_.add(m.raw);
  // On a resumed session the server proves itself with the PSK: no
  // Certificate, CertificateRequest or CertificateVerify may follow.
  state_ = resumed_ ? State::kWaitFinished : State::kWaitCertificate;
  return base::ok();
}

base::Status Client::on_certificate(const HandshakeMessage& m, ByteView body) {
  auto cert = parse_certificate(body);
  if (!cert) return base::fail(cert.error());
  if (!cert->request_context.empty()) {
    return base::fail("tls: the server's Certificate has a request context", kIllegalParameter);
  }
  if (cert->entries.empty()) return base::fail("tls: the server sent an empty Certificate", kDecodeError);
  chain_.clear();
  for (const auto& entry : cert->entries) {
    auto exts = parse_extensions(entry.extensions);
    if (!exts) return base::fail(exts.error());
    for (const auto& e : *exts) {
      bool allowed = (e.type == ext::kStatusRequest || e.type == ext::kSignedCertificateTimestamp) && offered(e.type);
      if (!allowed) {
        return base::fail("tls: certificate entry with extension " + std::to_string(e.type), kUnsupportedExtension);
      }
    }
    chain_.emplace_back(entry.der.begin(), entry.der.end());
  }
  auto verified =
      hooks_.verify ? hooks_.verify(chain_, server_name_) : context_->verifier().verify(chain_, server_name_);
  if (!verified) return verified;
  transcript_.add(m.raw);
  state_ = State::kWaitCertificateVerify;
  return base::ok();
}

base::Status Client::on_certificate_verify(const HandshakeMessage& m) {
  auto cv = parse_certificate_verify(m.body);
  if (!cv) return base::fail(cv.error());
  if (is_grease(cv->scheme) || !contains(plan_.profile.signature_algorithms, cv->scheme)) {
    return base::fail("tls: the server signed with scheme " + hex16(cv->scheme) + ", which was not offered",
                      kIllegalParameter);
  }
  auto hash = transcript_.hash();
  if (!hash) return base::fail(hash.error());
  auto verified = verify_certificate_verify(chain_[0], cv->scheme, cv->signature, *hash);
  if (!verified) return verified;
  signature_scheme_ = cv->scheme;
  transcript_.add(m.raw);
  state_ = State::kWaitFinished;
  return base::ok();
}

base::Status Client::on_finished(const HandshakeMessage& m) {
  auto hash = transcript_.hash();
  if (!hash) return base::fail(hash.error());
  auto expected = finished_verify_data(*suite_, schedule_->server_handshake_secret(), *hash);
  if (!expected) return base::fail(expected.error());
  if (m.body.size() != expected->size() || CRYPTO_memcmp(m.body.data(), expected->data(), expected->size()) != 0) {
    return base::fail("tls: the server's Finished does not verify", kDecryptError);
  }
  transcript_.add(m.raw);
  auto server_finished_hash = transcript_.hash();
  if (!server_finished_hash) return base::fail(server_finished_hash.error());
  auto derived = schedule_->derive_application(*server_finished_hash);
  if (!derived) return derived;

  // The client's flight, under the client handshake key.
  if (!ccs_sent_) send_change_cipher_spec();
  if (alps_) {
    // ALPS: the client's settings for h2; this client has none to announce.
    Bytes body;
    Writer w(body);
    auto exts = w.open(2);
    w.u16(ext::kApplicationSettings);
    auto settings = w.open(2);
    w.close(settings);
    w.close(exts);
    auto sent = send_handshake(HandshakeType::kClientEncryptedExtensions, body);
    if (!sent) return sent;
  }
  if (certificate_requested_) {
    Bytes body;
    Writer w(body);
    auto context = w.open(1);
    w.bytes(certificate_request_context_);
    w.close(context);
    w.u24(0);  // no certificates
    auto sent = send_handshake(HandshakeType::kCertificate, body);
    if (!sent) return sent;
  }
  auto client_hash = transcript_.hash();
  if (!client_hash) return base::fail(client_hash.error());
  auto verify_data = finished_verify_data(*suite_, schedule_->client_handshake_secret(), *client_hash);
  if (!verify_data) return base::fail(verify_data.error());
  auto sent = send_handshake(HandshakeType::kFinished, *verify_data);
  if (!sent) return sent;
  if (!ticket_key_.empty()) {
    auto finished_hash = transcript_.hash();
    if (!finished_hash) return base::fail(finished_hash.error());
    auto resumption = schedule_->derive_resumption(*finished_hash);
    if (!resumption) return resumption;
    resumption_secret_ = schedule_->resumption_master_secret();
  }

  read_secret_ = schedule_->server_application_secret();
  write_secret_ = schedule_->client_application_secret();
  auto read = RecordProtection::create(*suite_, read_secret_);
  auto write = RecordProtection::create(*suite_, write_secret_);
  if (!read || !write) return base::fail("tls: traffic key setup failed", kInternal);
  read_ = std::move(*read);
  write_ = std::move(*write);
  schedule_.reset();
  state_ = State::kConnected;
  if (!pending_.empty() && !write_closed_) {
    Bytes pending = std::exchange(pending_, {});
    auto flushed = send_application(pending);
    wipe(pending);
    if (!flushed) return flushed;
  }
  return base::ok();
}

base::Status Client::on_new_session_ticket(const HandshakeMessage& m) {
  auto nst = parse_new_session_ticket(m.body);
  if (!nst) return base::fail(nst.error());
  if (resumption_secret_.empty()) return base::ok();  // this connection keeps no tickets
  auto psk = ticket_psk(*suite_, resumption_secret_, nst->nonce);
  if (!psk) return base::fail(psk.error());
  SessionTicket ticket{.ticket = Bytes(nst->ticket.begin(), nst->ticket.end()),
                       .psk = std::move(*psk),
                       .cipher_suite = suite_->id,
                       .age_add = nst->age_add};
  context_->sessions()->put(ticket_key_, std::move(ticket), nst->lifetime);
  return base::ok();
}

base::Status Client::on_key_update(const HandshakeMessage& m) {
  auto requested = parse_key_update(m.body);
  if (!requested) return base::fail(requested.error());
  auto next = next_traffic_secret(*suite_, read_secret_);
  if (!next) return base::fail(next.error());
  wipe(read_secret_);
  read_secret_ = std::move(*next);
  auto read = RecordProtection::create(*suite_, read_secret_);
  if (!read) return base::fail(read.error());
  read_ = std::move(*read);
  ++key_updates_received_;
  // Answer before any more application data; not after our close_notify.
  if (*requested && !write_closed_) {
    const std::uint8_t body[1] = {0};
    auto sent = send_handshake(HandshakeType::kKeyUpdate, body);
    if (!sent) return sent;
    return rotate_write_key();
  }
  return base::ok();
}

void Client::send_change_cipher_spec() {
  const std::uint8_t one[1] = {1};
  write_plaintext_record(ContentType::kChangeCipherSpec, one, out_);
  ccs_sent_ = true;
}

base::Status Client::send_handshake(HandshakeType type, ByteView body) {
  Bytes message;
  write_handshake(type, body, message);
  if (type != HandshakeType::kKeyUpdate) transcript_.add(message);
  return send_records(ContentType::kHandshake, message);
}

base::Status Client::send_records(ContentType type, ByteView content) {
  for (std::size_t at = 0; at < content.size(); at += send_limit_) {
    auto sealed = write_->seal(type, content.subspan(at, std::min(send_limit_, content.size() - at)), 0, out_);
    if (!sealed) return sealed;
  }
  return base::ok();
}

base::Status Client::rotate_write_key() {
  auto next = next_traffic_secret(*suite_, write_secret_);
  if (!next) return base::fail(next.error());
  wipe(write_secret_);
  write_secret_ = std::move(*next);
  auto write = RecordProtection::create(*suite_, write_secret_);
  if (!write) return base::fail(write.error());
  write_ = std::move(*write);
  return base::ok();
}

base::Status Client::send_application(ByteView data) {
  const std::uint64_t limit = context_->config().key_update_after_records;
  for (std::size_t at = 0; at < data.size(); at += send_limit_) {
    if (limit > 0 && write_->sequence() >= limit) {
      const std::uint8_t body[1] = {0};
      auto sent = send_handshake(HandshakeType::kKeyUpdate, body);
      if (!sent) return sent;
      auto rotated = rotate_write_key();
      if (!rotated) return rotated;
    }
    auto sealed =
        write_->seal(ContentType::kApplicationData, data.subspan(at, std::min(send_limit_, data.size() - at)), 0, out_);
    if (!sealed) return sealed;
  }
  return base::ok();
}

base::Status Client::write(ByteView data) {
  if (failed_) return base::fail(*failed_);
  if (write_closed_) return base::fail("tls: write after close", kClosed);
  if (state_ != State::kConnected) {
    pending_.insert(pending_.end(), data.begin(), data.end());
    return base::ok();
  }
  auto sent = send_application(data);
  if (!sent) return abort(sent.error());
  return base::ok();
}

base::Status Client::update_keys(bool request_peer) {
  if (failed_) return base::fail(*failed_);
  if (write_closed_) return base::fail("tls: key update after close", kClosed);
  if (state_ != State::kConnected) return base::fail("tls: key update before the handshake finished", kClosed);
  const std::uint8_t body[1] = {static_cast<std::uint8_t>(request_peer ? 1 : 0)};
  auto sent = send_handshake(HandshakeType::kKeyUpdate, body);
  if (!sent) return abort(sent.error());
  auto rotated = rotate_write_key();
  if (!rotated) return abort(rotated.error());
  return base::ok();
}

base::Status Client::close() {
  if (failed_) return base::fail(*failed_);
  if (write_closed_) return base::ok();
  bool cancel = state_ != State::kConnected && state_ != State::kIdle;
  const std::uint8_t canceled[2] = {1, static_cast<std::uint8_t>(Alert::kUserCanceled)};
  const std::uint8_t close_notify[2] = {1, static_cast<std::uint8_t>(Alert::kCloseNotify)};
  for (ByteView alert : {ByteView(canceled), ByteView(close_notify)}) {
    if (alert.data() == canceled && !cancel) continue;
    if (write_) {
      auto sealed = write_->seal(ContentType::kAlert, alert, 0, out_);
      if (!sealed) return abort(sealed.error());
    } else if (state_ != State::kIdle) {
      write_plaintext_record(ContentType::kAlert, alert, out_);
    }
  }
  write_closed_ = true;
  wipe(pending_);
  // The connection is over; later calls say so.
  if (cancel) (void)abort(base::Error("tls: closed during the handshake", kClosed));
  return base::ok();
}

}  // namespace tavik::engine::tls13
