// The "trojan" outbound: TLS to the server, then the trojan request header;
// after it the TLS stream carries the payload both ways unchanged. UDP: one
// TLS connection with a UDP ASSOCIATE request carries framed datagrams for
// any number of destinations (proto/trojan_udp.h).
#include <cstring>
#include <memory>

#include "base/strfmt.h"
#include "engine/io/dialer.h"
#include "engine/outbound/outbound.h"
#include "engine/outbound/stream_packet_conn.h"
#include "engine/transport/write_gate.h"
#include "engine/io/frame_buffer.h"
#include "engine/proto/trojan_header.h"
#include "engine/proto/trojan_udp.h"
#include "engine/core/registry.h"
#include "engine/outbound/builtin.h"
#include "engine/transport/tls.h"

namespace tavik::engine {
namespace {

using base::fail;

// Datagrams as trojan UDP frames over one TLS stream.
struct TrojanUdpCodec {
  using Frame = trojan::UdpPacket;
  static constexpr std::size_t kMaxPayload = trojan::kMaxUdpPayload;
  static constexpr std::size_t kMaxFrame = trojan::kMaxUdpFrame;
  static constexpr auto append = &trojan::append_udp_packet;
  static constexpr auto parse = &trojan::parse_udp_packet;
};
using TrojanPacketConn = StreamPacketConn<TrojanUdpCodec>;

class TrojanOutbound final : public Outbound {
 public:
  TrojanOutbound(std::string tag, Target server, std::string password, Dialer dialer, std::shared_ptr<TlsClient> tls)
      : Outbound(std::move(tag)),
        server_(std::move(server)),
        password_(std::move(password)),
        dialer_(std::move(dialer)),
        tls_(std::move(tls)) {}

  std::string_view type() const override { return "trojan"; }
  base::Status link(const OutboundSet& all) override { return dialer_.link(all); }

  awaitable<base::Result<std::unique_ptr<Stream>>> dial(const Target& target) override {
    co_return co_await open(trojan::Command::kConnect, target);
  }

  // The request's address is not used for UDP; the first destination fills it.
  awaitable<base::Result<std::unique_ptr<PacketConn>>> listen_packet(const Target& first) override {
    auto stream = co_await open(trojan::Command::kUdpAssociate, first);
    if (!stream) co_return fail(stream.error());
    co_return std::make_unique<TrojanPacketConn>(std::move(*stream));
  }

 private:
  awaitable<base::Result<std::unique_ptr<Stream>>> open(trojan::Command command, const Target& target) {
    auto header = trojan::request_header(password_, command, target);
    if (!header) co_return fail(header.error().wrap("trojan"));
    auto raw = co_await dialer_.dial(server_);
    if (!raw) co_return fail(raw.error().wrap("trojan"));
    auto secured = co_await tls_->handshake(std::move(*raw));
    if (!secured) co_return fail(secured.error().wrap("trojan"));
    std::unique_ptr<Stream> stream = std::move(*secured);
    error_code sent = co_await stream->write(asio::buffer(*header));
    if (sent) {
      stream->close();
      co_return fail(base::sprintf("trojan: send request: %s", sent.message()));
    }
    co_return stream;
  }

  Target server_;
  std::string password_;
  Dialer dialer_;
  std::shared_ptr<TlsClient> tls_;
};

}  // namespace

base::Result<std::unique_ptr<Outbound>> make_trojan(std::string tag, ConfigObject& obj, const BuildContext& ctx) {
  auto server = obj.string("server");
  if (!server) return fail(server.error());
  auto port = obj.port("server_port");
  if (!port) return fail(port.error());
  auto password = obj.string("password");
  if (!password) return fail(password.error());
  if (password->empty()) return fail(obj.error("password", "must not be empty"));
  auto dial = Dialer::parse(obj);
  if (!dial) return fail(dial.error());
  auto tls = parse_required_tls(obj, "trojan", *server);
  if (!tls) return fail(tls.error());
  tls->peer = *server + ":" + std::to_string(*port);
  auto client = TlsClient::create(*tls);
  if (!client) return fail(client.error().wrap(obj.field_path("tls")));
  if (auto st = obj.finish(); !st) return fail(st.error());
  return std::make_unique<TrojanOutbound>(std::move(tag), Target::from_host(*server, *port), std::move(*password),
                                          Dialer(ctx.executor, std::move(*dial)), std::move(*client));
}

}  // namespace tavik::engine
