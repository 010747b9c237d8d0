// The "shadowtls" outbound, version 3: a TLS 1.3 handshake with the cover
// server through the ShadowTLS server, run by our own client (tls13) so that
// the ClientHello's session id can carry the password's HMAC and the server
// random can be read; then the v3 data frames (proto/shadowtls_frames.h)
// carry the stream both ways. It is a carrier: another outbound (shadowsocks)
// rides it through "detour", and the destination it is asked for is that
// outbound's business, not ours.
//
// A server whose handshake records carry no valid HMAC is not ours (another
// password, a plain TLS server, or someone in the middle): the dial fails
// with "shadowtls: server did not authenticate ..." and the connection is
// closed at once; no payload ever goes over it. (The protocol document lets
// a client finish such a handshake and send a decoy HTTP request before
// closing; we do not, so that the failure is immediate and plain.)
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "base/random.h"
#include "base/strfmt.h"
#include "engine/core/registry.h"
#include "engine/io/dialer.h"
#include "engine/io/scratch.h"
#include "engine/outbound/builtin.h"
#include "engine/outbound/outbound.h"
#include "engine/proto/shadowtls_frames.h"
#include "engine/tls13/client.h"
#include "engine/transport/tls.h"
#include "engine/transport/write_gate.h"

namespace tavik::engine {
namespace {

using base::fail;

constexpr std::size_t kStlsReadChunk = 16 * 1024;

// The connection after the switch: data frames over the TCP stream.
class ShadowTlsStream final : public Stream {
 public:
  ShadowTlsStream(std::unique_ptr<Stream> inner, shadowtls::FrameReader reader)
      : inner_(std::move(inner)), reader_(std::move(reader)), gate_(inner_->get_executor()) {}
  ~ShadowTlsStream() override { close(); }
  executor_type get_executor() override { return inner_->get_executor(); }

  awaitable<ReadResult> read_some(asio::mutable_buffer buffer) override {
    while (plain_pos_ == plain_.size()) {
      plain_.clear();
      plain_pos_ = 0;
      std::array<std::uint8_t, kStlsReadChunk> buf;
      std::size_t got = 0;
      // Records read together with the end of the handshake come first.
      if (!pending_checked_) {
        pending_checked_ = true;
      } else {
        auto r = co_await inner_->read_some(asio::buffer(buf));
        if (r.error) co_return r;
        got = r.size;
      }
      if (auto st = reader_.feed({buf.data(), got}, plain_); !st) co_return co_await refuse(st.error());
    }
    std::size_t n = std::min(buffer.size(), plain_.size() - plain_pos_);
    std::memcpy(buffer.data(), plain_.data() + plain_pos_, n);
    plain_pos_ += n;
    co_return ReadResult{{}, n};
  }

  awaitable<error_code> write(asio::const_buffer buffer) override {
    ScratchBytes framed = ScratchBytes::take();
    auto st = reader_.session().seal({static_cast<const std::uint8_t*>(buffer.data()), buffer.size()}, *framed);
    if (!st) co_return make_error(Errc::protocol);
    co_return co_await proto::gated_write(gate_, *inner_, asio::buffer(*framed));
  }
  awaitable<error_code> shutdown_write() override { return inner_->shutdown_write(); }
  void close() override {
    inner_->close();
    gate_.cancel();
  }

 private:
  // A frame that failed its HMAC gets bad_record_mac, then the connection closes.
  awaitable<ReadResult> refuse(const base::Error& error) {
    if (error.is(shadowtls::kBadMac)) {
      auto ec = co_await proto::gated_write(gate_, *inner_, asio::buffer(shadowtls::kBadRecordMacAlert));
      (void)ec;  // the connection ends either way
    }
    close();
    co_return ReadResult{make_error(Errc::protocol), 0};
  }

  std::unique_ptr<Stream> inner_;
  shadowtls::FrameReader reader_;
  proto::WriteGate gate_;
  shadowtls::Bytes plain_;
  std::size_t plain_pos_ = 0;
  bool pending_checked_ = false;
};

struct ShadowTlsSettings {
  Target server;
  std::string password;
  bool insecure = false;
};

// Drives the TLS client over `s` until the cover handshake is done, checking
// and restoring every encrypted record the server relays.
class CoverHandshake {
 public:
  CoverHandshake(const ShadowTlsSettings& settings, std::shared_ptr<const tls13::Context> context, base::Random& random)
      : settings_(settings), tls_(std::move(context), random, hooks(random)) {}

  awaitable<base::Result<shadowtls::FrameReader>> run(Stream& s) {
    if (auto st = tls_.start(); !st) co_return fail(st.error().wrap("shadowtls"));
    auto sent = co_await flush(s);
    if (!sent) co_return fail(sent.error());
    std::array<std::uint8_t, kStlsReadChunk> buf;
    while (!tls_.handshake_done()) {
      auto r = co_await s.read_some(asio::buffer(buf));
      if (r.error == asio::error::eof) co_return fail("shadowtls: server closed the connection during the handshake");
      if (r.error) co_return fail(base::sprintf("shadowtls: read: %s", r.error.message()));
      records_.feed({buf.data(), r.size});
      auto fed = feed_records();
      // The TLS client's alert, if it failed, is still worth sending.
      auto flushed = co_await flush(s);
      if (!fed) co_return fail(fed.error());
      if (!flushed) co_return fail(flushed.error());
    }
    if (!session_) co_return fail("shadowtls: handshake ended without encrypted records");
    co_return shadowtls::FrameReader(std::move(*session_), std::move(records_));
  }

 private:
  tls13::Hooks hooks(base::Random& random) {
    tls13::Hooks h;
    h.session_id = [this, &random](tls13::HelloView& v) -> base::Status {
      if (auto st = random.fill(v.session_id.first<shadowtls::kSessionIdSize - shadowtls::kTagSize>()); !st) return st;
      return shadowtls::sign_session_id(settings_.password, v.client_hello, v.session_id);
    };
    h.server_hello = [this](const tls13::ServerHelloView& v) -> base::Status {
      std::copy(v.random.begin(), v.random.end(), server_random_.begin());
      have_random_ = true;
      return base::ok();
    };
    if (settings_.insecure) h.verify = [](std::span<const tls13::Bytes>, std::string_view) { return base::ok(); };
    return h;
  }

  // Hands every whole record to the TLS client until its handshake is done;
  // the rest stays for the data frames.
  base::Status feed_records() {
    while (!tls_.handshake_done()) {
      auto record = records_.next();
      if (!record) return fail(record.error());
      if (!*record) return base::ok();
      auto restored = restore(**record);
      if (!restored) return fail(restored.error());
      if (auto st = tls_.feed(*restored); !st) return fail(st.error().wrap("shadowtls"));
    }
    return base::ok();
  }

  // Encrypted records lose the server's tag and mask; the rest pass as they came.
  base::Result<shadowtls::Bytes> restore(const shadowtls::Record& record) {
    if (record.type != shadowtls::kApplicationData) {
      shadowtls::Bytes raw = {record.type, 0x03, 0x03, static_cast<std::uint8_t>(record.payload.size() >> 8),
                              static_cast<std::uint8_t>(record.payload.size())};
      raw.insert(raw.end(), record.payload.begin(), record.payload.end());
      return raw;
    }
    if (!session_) {
      if (!have_random_) return fail("shadowtls: encrypted record before the ServerHello");
      auto session = shadowtls::Session::create(settings_.password, server_random_);
      if (!session) return fail(session.error());
      session_.emplace(std::move(*session));
    }
    return session_->unwrap_handshake(record);
  }

  awaitable<base::Status> flush(Stream& s) {
    auto out = tls_.take_output();
    if (out.empty()) co_return base::ok();
    auto ec = co_await s.write(asio::buffer(out));
    if (ec) co_return fail(base::sprintf("shadowtls: send: %s", ec.message()));
    co_return base::ok();
  }

  const ShadowTlsSettings& settings_;
  tls13::Client tls_;
  shadowtls::RecordReader records_;
  std::array<std::uint8_t, 32> server_random_{};
  bool have_random_ = false;
  std::optional<shadowtls::Session> session_;
};

class ShadowTlsOutbound final : public Outbound {
 public:
  ShadowTlsOutbound(std::string tag, ShadowTlsSettings settings, Dialer dialer,
                    std::shared_ptr<const tls13::Context> context)
      : Outbound(std::move(tag)),
        settings_(std::move(settings)),
        dialer_(std::move(dialer)),
        context_(std::move(context)) {}

  std::string_view type() const override { return "shadowtls"; }
  base::Status link(const OutboundSet& all) override { return dialer_.link(all); }

  awaitable<base::Result<std::unique_ptr<Stream>>> dial(const Target& target) override {
    (void)target;  // the outbound riding us names it inside the stream
    auto raw = co_await dialer_.dial(settings_.server);
    if (!raw) co_return fail(raw.error().wrap("shadowtls"));
    std::unique_ptr<Stream> stream = std::move(*raw);
    auto handshake = std::make_unique<CoverHandshake>(settings_, context_, base::crypto_random());
    auto reader = co_await handshake->run(*stream);
    if (!reader) {
      stream->close();
      co_return fail(reader.error());
    }
    co_return std::make_unique<ShadowTlsStream>(std::move(stream), std::move(*reader));
  }

 private:
  ShadowTlsSettings settings_;
  Dialer dialer_;
  std::shared_ptr<const tls13::Context> context_;
};

base::Result<std::shared_ptr<const tls13::Context>> make_cover_context(ConfigObject& obj, const std::string& server,
                                                                       bool& insecure) {
  auto tls = parse_required_tls(obj, "shadowtls", server);
  if (!tls) return fail(tls.error());
  tls13::ClientConfig config;
  config.server_name = tls->server_name;
  config.alpn = tls->alpn;
  config.fingerprint = tls->utls_fingerprint;
  config.certificate = tls->certificate;
  insecure = tls->insecure;
  auto context = tls13::Context::create(std::move(config), base::crypto_random());
  if (!context) return fail(obj.error("tls", context.error().message()));
  return *context;
}

}  // namespace

base::Result<std::unique_ptr<Outbound>> make_shadowtls(std::string tag, ConfigObject& obj, const BuildContext& ctx) {
  auto server = obj.string("server");
  if (!server) return fail(server.error());
  auto port = obj.port("server_port");
  if (!port) return fail(port.error());
  auto version = obj.integer_or("version", 1);
  if (!version) return fail(version.error());
  if (*version != 3) return fail(obj.error("version", "only version 3 is supported"));
  auto password = obj.string("password");
  if (!password) return fail(password.error());
  if (password->empty()) return fail(obj.error("password", "must not be empty"));
  auto dial = Dialer::parse(obj);
  if (!dial) return fail(dial.error());
  bool insecure = false;
  auto context = make_cover_context(obj, *server, insecure);
  if (!context) return fail(context.error());
  if (auto st = obj.finish(); !st) return fail(st.error());
  ShadowTlsSettings settings{Target::from_host(*server, *port), std::move(*password), insecure};
  return std::make_unique<ShadowTlsOutbound>(std::move(tag), std::move(settings),
                                             Dialer(ctx.executor, std::move(*dial)), std::move(*context));
}

}  // namespace tavik::engine
