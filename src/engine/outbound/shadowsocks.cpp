// The "shadowsocks" outbound: the AEAD and 2022 stream methods over TCP (or
// through a "detour" outbound), and UDP for both editions.
#include <cstring>
#include <memory>

#include "base/clock.h"
#include "base/random.h"
#include "base/strfmt.h"
#include "engine/io/dialer.h"
#include "engine/io/scratch.h"
#include "engine/outbound/outbound.h"
#include "engine/proto/shadowsocks.h"
#include "engine/proto/ss2022_udp.h"
#include "engine/transport/write_gate.h"
#include "engine/core/registry.h"
#include "engine/outbound/builtin.h"

namespace tavik::engine {
namespace {

using base::fail;

constexpr std::size_t kReadChunk = 32 * 1024;

std::int64_t now_unix() { return base::unix_seconds(base::real_clock().now()); }

class ShadowsocksStream final : public Stream {
 public:
  ShadowsocksStream(std::unique_ptr<Stream> inner, ss::Writer writer, ss::Reader reader)
      : inner_(std::move(inner)), writer_(std::move(writer)), reader_(std::move(reader)) {}
  ~ShadowsocksStream() override { close(); }
  executor_type get_executor() override { return inner_->get_executor(); }

  awaitable<ReadResult> read_some(asio::mutable_buffer buffer) override {
    while (plain_pos_ == plain_.size()) {
      plain_.clear();
      plain_pos_ = 0;
      std::array<std::uint8_t, kReadChunk> buf;
      auto r = co_await inner_->read_some(asio::buffer(buf));
      if (r.error) co_return r;
      if (auto st = reader_.feed({buf.data(), r.size}, now_unix(), plain_); !st) {
        close();
        co_return ReadResult{make_error(Errc::protocol), 0};
      }
    }
    std::size_t n = std::min(buffer.size(), plain_.size() - plain_pos_);
    std::memcpy(buffer.data(), plain_.data() + plain_pos_, n);
    plain_pos_ += n;
    co_return ReadResult{{}, n};
  }

  awaitable<error_code> write(asio::const_buffer buffer) override {
    ScratchBytes sealed = ScratchBytes::take();
    writer_.write({static_cast<const std::uint8_t*>(buffer.data()), buffer.size()}, *sealed);
    co_return co_await inner_->write(asio::buffer(*sealed));
  }
  awaitable<error_code> shutdown_write() override { return inner_->shutdown_write(); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<Stream> inner_;
  ss::Writer writer_;
  ss::Reader reader_;
  std::vector<std::uint8_t> plain_;
  std::size_t plain_pos_ = 0;
};

// AEAD UDP: every datagram is salt || seal(zero nonce, address || payload)
// under the subkey of its own salt.
class ShadowsocksPacketConn final : public PacketConn {
 public:
  ShadowsocksPacketConn(std::unique_ptr<PacketConn> inner, Target server, ss::Method method,
                        std::vector<std::uint8_t> key)
      : inner_(std::move(inner)), server_(std::move(server)), method_(method), key_(std::move(key)) {}
  ~ShadowsocksPacketConn() override { close(); }

  awaitable<error_code> send_to(asio::const_buffer payload, const Target& to) override {
    std::vector<std::uint8_t> salt(method_.key_len);
    if (!base::crypto_random().fill(salt)) co_return make_error(Errc::protocol);
    std::vector<std::uint8_t> plain;
    if (!proto::append_socks_address(to, plain)) co_return make_error(Errc::protocol);
    const auto* p = static_cast<const std::uint8_t*>(payload.data());
    plain.insert(plain.end(), p, p + payload.size());
    auto aead = crypto::Aead::create(method_.aead, ss::session_subkey(method_, key_, salt));
    if (!aead) co_return make_error(Errc::protocol);
    std::vector<std::uint8_t> packet = salt;
    std::array<std::uint8_t, crypto::kNonceLen> nonce{};
    aead->seal(nonce, plain, packet);
    co_return co_await inner_->send_to(asio::buffer(packet), server_);
  }

  awaitable<Datagram> receive_from(asio::mutable_buffer buffer) override {
    std::vector<std::uint8_t> packet(64 * 1024);
    while (true) {
      auto d = co_await inner_->receive_from(asio::buffer(packet));
      if (d.error) co_return d;
      // A datagram that does not authenticate is dropped, not fatal: anyone
      // can send one to our port.
      if (d.size < method_.key_len + crypto::kTagLen) continue;
      std::span<const std::uint8_t> salt(packet.data(), method_.key_len);
      auto aead = crypto::Aead::create(method_.aead, ss::session_subkey(method_, key_, salt));
      if (!aead) continue;
      std::array<std::uint8_t, crypto::kNonceLen> nonce{};
      std::vector<std::uint8_t> plain;
      if (!aead->open(nonce, {packet.data() + method_.key_len, d.size - method_.key_len}, plain)) continue;
      auto addr = proto::parse_socks_address(plain);
      if (!addr || !*addr) continue;
      std::size_t n = std::min(buffer.size(), plain.size() - (*addr)->size);
      std::memcpy(buffer.data(), plain.data() + (*addr)->size, n);
      co_return Datagram{{}, n, (*addr)->target};
    }
  }

  void close() override { inner_->close(); }

 private:
  std::unique_ptr<PacketConn> inner_;
  Target server_;
  ss::Method method_;
  std::vector<std::uint8_t> key_;
};

// 2022 UDP: one client session per association (proto/ss2022_udp.h).
// Packets to port 53 get random padding, so that the sizes of DNS queries
// do not show; others none.
class Shadowsocks2022PacketConn final : public PacketConn {
 public:
  Shadowsocks2022PacketConn(std::unique_ptr<PacketConn> inner, Target server, ss::UdpClientSession session)
      : inner_(std::move(inner)), server_(std::move(server)), session_(std::move(session)) {}
  ~Shadowsocks2022PacketConn() override { close(); }

  awaitable<error_code> send_to(asio::const_buffer payload, const Target& to) override {
    std::size_t padding = 0;
    if (to.port == 53) {
      std::array<std::uint8_t, 2> r{};
      if (!base::crypto_random().fill(r)) co_return make_error(Errc::protocol);
      padding = 1 + (std::size_t{r[0]} << 8 | r[1]) % ss::kMaxPadding;
    }
    std::vector<std::uint8_t> packet;
    const auto* p = static_cast<const std::uint8_t*>(payload.data());
    if (!session_.wrap(to, {p, payload.size()}, now_unix(), padding, packet)) co_return make_error(Errc::protocol);
    co_return co_await inner_->send_to(asio::buffer(packet), server_);
  }

  awaitable<Datagram> receive_from(asio::mutable_buffer buffer) override {
    std::vector<std::uint8_t> packet(64 * 1024);
    while (true) {
      auto d = co_await inner_->receive_from(asio::buffer(packet));
      if (d.error) co_return d;
      // Forged, stale, replayed or foreign packets are dropped, not fatal:
      // anyone can send one to our port.
      auto opened = session_.unwrap({packet.data(), d.size}, now_unix());
      if (!opened) continue;
      auto body = opened->payload();
      std::size_t n = std::min(buffer.size(), body.size());
      std::memcpy(buffer.data(), body.data(), n);
      co_return Datagram{{}, n, opened->header.address};
    }
  }

  void close() override { inner_->close(); }

 private:
  std::unique_ptr<PacketConn> inner_;
  Target server_;
  ss::UdpClientSession session_;
};

class ShadowsocksOutbound final : public Outbound {
 public:
  ShadowsocksOutbound(std::string tag, Target server, ss::Method method, std::vector<std::uint8_t> key, Dialer dialer)
      : Outbound(std::move(tag)),
        server_(std::move(server)),
        method_(method),
        key_(std::move(key)),
        dialer_(std::move(dialer)) {}

  std::string_view type() const override { return "shadowsocks"; }
  base::Status link(const OutboundSet& all) override { return dialer_.link(all); }

  awaitable<base::Result<std::unique_ptr<Stream>>> dial(const Target& target) override {
    std::vector<std::uint8_t> salt(method_.key_len);
    if (auto st = base::crypto_random().fill(salt); !st) co_return fail(st.error().wrap("shadowsocks"));
    auto writer = ss::Writer::create(method_, key_, salt);
    if (!writer) co_return fail(writer.error().wrap("shadowsocks"));
    std::size_t padding = 0;
    if (method_.edition2022) {
      std::array<std::uint8_t, 2> r{};
      if (auto st = base::crypto_random().fill(r); !st) co_return fail(st.error().wrap("shadowsocks"));
      padding = 1 + (std::size_t{r[0]} << 8 | r[1]) % ss::kMaxPadding;
    }
    // The request goes out at once, without waiting for payload, so that
    // protocols where the server speaks first work.
    std::vector<std::uint8_t> request;
    if (auto st = writer->write_request(target, {}, now_unix(), padding, request); !st) {
      co_return fail(st.error().wrap("shadowsocks"));
    }
    auto raw = co_await dialer_.dial(server_);
    if (!raw) co_return fail(raw.error().wrap("shadowsocks"));
    error_code sent = co_await (*raw)->write(asio::buffer(request));
    if (sent) {
      (*raw)->close();
      co_return fail(base::sprintf("shadowsocks: send request: %s", sent.message()));
    }
    auto role = method_.edition2022 ? ss::Reader::Role::kResponse : ss::Reader::Role::kClassic;
    ss::Reader reader(method_, key_, role, salt);
    co_return std::make_unique<ShadowsocksStream>(std::move(*raw), std::move(*writer), std::move(reader));
  }

  awaitable<base::Result<std::unique_ptr<PacketConn>>> listen_packet(const Target& first) override {
    (void)first;
    auto inner = co_await dialer_.listen_packet(server_);
    if (!inner) co_return fail(inner.error().wrap("shadowsocks"));
    if (method_.edition2022) {
      // A new client session id for every association.
      auto session = ss::UdpClientSession::create(method_, key_, base::crypto_random());
      if (!session) {
        (*inner)->close();
        co_return fail(session.error().wrap("shadowsocks"));
      }
      co_return std::make_unique<Shadowsocks2022PacketConn>(std::move(*inner), server_, std::move(*session));
    }
    co_return std::make_unique<ShadowsocksPacketConn>(std::move(*inner), server_, method_, key_);
  }

 private:
  Target server_;
  ss::Method method_;
  std::vector<std::uint8_t> key_;
  Dialer dialer_;
};

}  // namespace

base::Result<std::unique_ptr<Outbound>> make_shadowsocks(std::string tag, ConfigObject& obj, const BuildContext& ctx) {
  auto server = obj.string_or("server", "");
  if (!server) return fail(server.error());
  auto port = obj.port_or("server_port", 0);
  if (!port) return fail(port.error());
  auto method_name = obj.string("method");
  if (!method_name) return fail(method_name.error());
  auto method = ss::find_method(*method_name);
  if (!method) return fail(obj.error("method", method.error().message()));
  auto password = obj.string("password");
  if (!password) return fail(password.error());
  auto key = ss::method_key(*method, *password);
  if (!key) return fail(obj.error("password", key.error().message()));
  auto dial = Dialer::parse(obj);
  if (!dial) return fail(dial.error());
  // Through a detour the server address is the detour's business; without
  // one it is required.
  if (dial->detour.empty()) {
    if (server->empty()) return fail(obj.error("server", "required"));
    if (*port == 0) return fail(obj.error("server_port", "required"));
  }
  if (auto st = obj.finish(); !st) return fail(st.error());
  Target target = server->empty() ? Target{} : Target::from_host(*server, *port);
  return std::make_unique<ShadowsocksOutbound>(std::move(tag), std::move(target), *method, std::move(*key),
                                               Dialer(ctx.executor, std::move(*dial)));
}

}  // namespace tavik::engine
