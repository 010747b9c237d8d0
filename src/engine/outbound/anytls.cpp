// The "anytls" outbound: streams carried by AnyTLS sessions (TLS connections
// to the server, outbound/anytls_session.h), reused from a pool. A
// maintenance pass every "idle_session_check_interval" closes sessions idle
// for longer than "idle_session_timeout", keeping the "min_idle_session"
// newest, and ends sessions whose server stopped answering. UDP rides one
// stream per association in the UDP-over-TCP version 2 format
// (proto/udp_over_tcp.h), every datagram naming its own destination.
#include <cstring>
#include <memory>

#include "base/strfmt.h"
#include "engine/core/registry.h"
#include "engine/io/dialer.h"
#include "engine/io/frame_buffer.h"
#include "engine/outbound/anytls_session.h"
#include "engine/outbound/builtin.h"
#include "engine/outbound/outbound.h"
#include "engine/outbound/stream_packet_conn.h"
#include "engine/proto/udp_over_tcp.h"
#include "engine/transport/tls.h"

namespace tavik::engine {
namespace {

using base::fail;

struct AnytlsSettings {
  Target server;
  std::chrono::milliseconds check_interval{std::chrono::seconds(30)};
  anytls::PoolOptions pool;
};

// Everything a dial or the maintenance pass needs, shared with them so that
// they may outlive the outbound object by one wake-up.
struct AnytlsShared {
  AnytlsShared(asio::any_io_executor ex, AnytlsSettings s, Dialer d, std::shared_ptr<TlsClient> t)
      : settings(std::move(s)),
        dialer(std::move(d)),
        tls(std::move(t)),
        timer(ex),
        pool(
            settings.pool, [this](std::uint64_t seq) { return connect(seq); }, base::real_clock()) {}

  awaitable<base::Result<std::shared_ptr<anytls::Session>>> connect(std::uint64_t seq) {
    auto raw = co_await dialer.dial(settings.server);
    if (!raw) co_return fail(raw.error().wrap("anytls"));
    auto secured = co_await tls->handshake(std::move(*raw));
    if (!secured) co_return fail(secured.error().wrap("anytls"));
    co_return anytls::Session::start(std::move(*secured), session_config, seq);
  }

  AnytlsSettings settings;
  Dialer dialer;
  std::shared_ptr<TlsClient> tls;
  anytls::SessionConfig session_config;
  asio::steady_timer timer;
  anytls::SessionPool pool;
  bool stopped = false;
};

// Datagrams over one stream to the UDP-over-TCP destination.
struct UdpOverTcpCodec {
  using Frame = uot::Packet;
  static constexpr std::size_t kMaxPayload = uot::kMaxPayload;
  static constexpr std::size_t kMaxFrame = uot::kMaxPacket;
  static constexpr auto append = &uot::append_packet;
  static constexpr auto parse = &uot::parse_packet;
};
using AnytlsPacketConn = StreamPacketConn<UdpOverTcpCodec>;

class AnytlsOutbound final : public Outbound {
 public:
  AnytlsOutbound(std::string tag, AnytlsSettings settings, std::string_view password, Dialer dialer,
                 std::shared_ptr<TlsClient> tls, const BuildContext& ctx)
      : Outbound(std::move(tag)),
        shared_(std::make_shared<AnytlsShared>(ctx.executor, std::move(settings), std::move(dialer), std::move(tls))) {
    shared_->session_config.password_hash = anytls::password_hash(password);
    shared_->session_config.log = ctx.log;
    shared_->session_config.tag = this->tag();
  }
  ~AnytlsOutbound() override { close(); }

  std::string_view type() const override { return "anytls"; }
  base::Status link(const OutboundSet& all) override { return shared_->dialer.link(all); }

  awaitable<base::Result<std::unique_ptr<Stream>>> dial(const Target& target) override {
    auto shared = shared_;
    auto stream = co_await shared->pool.open_stream(target);
    co_return stream;
  }

  awaitable<base::Result<std::unique_ptr<PacketConn>>> listen_packet(const Target& first) override {
    std::vector<std::uint8_t> request;
    if (auto st = uot::append_request(false, first, request); !st) co_return fail(st.error().wrap("anytls"));
    auto shared = shared_;
    auto stream = co_await shared->pool.open_stream(uot::magic_destination());
    if (!stream) co_return fail(stream.error());
    if (auto ec = co_await (*stream)->write(asio::buffer(request)); ec) {
      (*stream)->close();
      co_return fail(base::sprintf("anytls: udp over tcp request: %s", ec.message()));
    }
    co_return std::make_unique<AnytlsPacketConn>(std::move(*stream));
  }

  void start() override {
    if (shared_->stopped) return;
    asio::co_spawn(shared_->timer.get_executor(), maintain(shared_), asio::detached);
  }

  void close() override {
    if (shared_->stopped) return;
    shared_->stopped = true;
    shared_->timer.cancel();
    shared_->pool.close();
  }

 private:
  static awaitable<void> maintain(std::shared_ptr<AnytlsShared> shared) {
    while (!shared->stopped) {
      shared->timer.expires_after(shared->settings.check_interval);
      co_await shared->timer.async_wait(use_nothrow);
      if (shared->stopped) break;
      shared->pool.maintain(base::real_clock().now());
    }
  }

  std::shared_ptr<AnytlsShared> shared_;
};

}  // namespace

base::Result<std::unique_ptr<Outbound>> make_anytls(std::string tag, ConfigObject& obj, const BuildContext& ctx) {
  auto server = obj.string("server");
  if (!server) return fail(server.error());
  auto port = obj.port("server_port");
  if (!port) return fail(port.error());
  auto password = obj.string("password");
  if (!password) return fail(password.error());
  if (password->empty()) return fail(obj.error("password", "must not be empty"));
  AnytlsSettings settings;
  settings.server = Target::from_host(*server, *port);
  auto interval = obj.duration_or("idle_session_check_interval", settings.check_interval);
  if (!interval) return fail(interval.error());
  if (interval->count() <= 0) return fail(obj.error("idle_session_check_interval", "must be positive"));
  settings.check_interval = *interval;
  auto timeout = obj.duration_or("idle_session_timeout", std::chrono::seconds(30));
  if (!timeout) return fail(timeout.error());
  settings.pool.idle_timeout = *timeout;
  auto min_idle = obj.integer_or("min_idle_session", 0);
  if (!min_idle) return fail(min_idle.error());
  if (*min_idle < 0 || *min_idle > 1024) return fail(obj.error("min_idle_session", "must be from 0 to 1024"));
  settings.pool.min_idle = static_cast<std::size_t>(*min_idle);
  auto dial = Dialer::parse(obj);
  if (!dial) return fail(dial.error());
  auto tls = parse_required_tls(obj, "anytls", *server);
  if (!tls) return fail(tls.error());
  tls->peer = *server + ":" + std::to_string(*port);
  auto client = TlsClient::create(*tls);
  if (!client) return fail(client.error().wrap(obj.field_path("tls")));
  if (auto st = obj.finish(); !st) return fail(st.error());
  return std::make_unique<AnytlsOutbound>(std::move(tag), std::move(settings), *password,
                                          Dialer(ctx.executor, std::move(*dial)), std::move(*client), ctx);
}

}  // namespace tavik::engine
