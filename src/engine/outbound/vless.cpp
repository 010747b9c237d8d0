// The "vless" outbound: TCP, optionally TLS (or REALITY), optionally a
// WebSocket or gRPC transport, then the VLESS request header. The server's
// response header is taken off the front of what it sends back. With the
// flow "xtls-rprx-vision" (TLS or REALITY over TCP only) the stream is a
// VisionStream (outbound/vless_vision.h) over our own TLS client; datagrams
// are not carried by Vision, so UDP connections ask for no flow.
// UDP: a VLESS connection with command UDP carries length-prefixed datagrams
// to its one destination (proto/vless_udp.h), so a packet connection keeps a
// flow (one such connection) per destination, at most kMaxUdpFlows of them,
// and closes a flow unused for kUdpFlowIdle.
#include <cstring>
#include <deque>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/random.h"
#include "base/strfmt.h"
#include "engine/io/dialer.h"
#include "engine/io/flow_table.h"
#include "engine/io/frame_buffer.h"
#include "engine/outbound/outbound.h"
#include "engine/transport/grpc.h"
#include "engine/transport/write_gate.h"
#include "engine/proto/vless_header.h"
#include "engine/proto/vless_udp.h"
#include "engine/transport/websocket.h"
#include "engine/core/registry.h"
#include "engine/outbound/builtin.h"
#include "engine/outbound/vless_vision.h"
#include "engine/transport/tls.h"
#include "engine/transport/tls13_stream.h"

namespace tavik::engine {
namespace {

using base::fail;

// Strips the VLESS response header from the inbound direction.
class VlessStream final : public Stream {
 public:
  explicit VlessStream(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}
  executor_type get_executor() override { return inner_->get_executor(); }
  ~VlessStream() override { close(); }

  awaitable<ReadResult> read_some(asio::mutable_buffer buffer) override {
    while (!header_done_) {
      std::array<std::uint8_t, 4096> buf;
      auto r = co_await inner_->read_some(asio::buffer(buf));
      if (r.error) co_return r;
      head_.insert(head_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.size));
      auto parsed = vless::parse_response_header(head_);
      if (!parsed) {
        close();
        co_return ReadResult{make_error(Errc::protocol), 0};
      }
      if (*parsed) {
        head_.erase(head_.begin(), head_.begin() + static_cast<std::ptrdiff_t>(**parsed));
        if (head_.empty()) head_.shrink_to_fit();
        header_done_ = true;
      }
    }
    if (!head_.empty()) {
      std::size_t n = std::min(buffer.size(), head_.size());
      std::memcpy(buffer.data(), head_.data(), n);
      head_.erase(head_.begin(), head_.begin() + static_cast<std::ptrdiff_t>(n));
      if (head_.empty()) head_.shrink_to_fit();
      co_return ReadResult{{}, n};
    }
    co_return co_await inner_->read_some(buffer);
  }
  awaitable<error_code> write(asio::const_buffer b) override { return inner_->write(b); }
  awaitable<error_code> shutdown_write() override { return inner_->shutdown_write(); }
  void close() override { inner_->close(); }
  // Once the header is off, waiting and reading without waiting go to the
  // inner stream, so an idle relay holds no buffer.
  awaitable<error_code> wait_readable() override {
    if (!header_done_ || !head_.empty()) co_return error_code{};
    co_return co_await inner_->wait_readable();
  }
  ReadResult try_read_some(asio::mutable_buffer buffer) override {
    if (!header_done_ || !head_.empty() || buffer.size() == 0) return {asio::error::would_block, 0};
    return inner_->try_read_some(buffer);
  }

 private:
  std::unique_ptr<Stream> inner_;
  std::vector<std::uint8_t> head_;
  bool header_done_ = false;
};

constexpr std::size_t kMaxUdpFlows = 16;
constexpr auto kUdpFlowIdle = std::chrono::minutes(2);
// Answers waiting for receive_from beyond this many bytes are dropped.
constexpr std::size_t kMaxUdpQueued = 1 << 20;

// One VLESS UDP connection to one destination.
struct VlessFlow {
  explicit VlessFlow(std::unique_ptr<Stream> s) : stream(std::move(s)) {}
  std::unique_ptr<Stream> stream;
  FrameBuffer in{vless::kMaxUdpFrame};
};

// What a packet connection shares with the readers of its flows.
struct VlessUdpState {
  VlessUdpState(asio::any_io_executor ex, const base::Clock& clock)
      : wake(ex), flows({kMaxUdpFlows, kUdpFlowIdle}, clock) {}
  struct Answer {
    Target from;
    std::vector<std::uint8_t> payload;
  };
  std::deque<Answer> answers;
  std::size_t queued_bytes = 0;
  asio::steady_timer wake;  // cancelled when an answer comes or the connection closes
  FlowTable<VlessFlow> flows;
  bool closed = false;

  void close_flows(std::vector<std::shared_ptr<VlessFlow>> gone) {
    for (auto& f : gone) f->stream->close();
  }
};

// Reads one flow's answers into the shared queue until the flow ends.
awaitable<void> read_vless_flow(std::shared_ptr<VlessUdpState> state, Target dest, std::shared_ptr<VlessFlow> flow) {
  for (;;) {
    auto next = co_await flow->in.next<vless::UdpPacket>(*flow->stream, vless::parse_udp_packet);
    if (next.error || state->closed) break;
    const auto& p = next.frame;
    if (state->queued_bytes + p.payload_size <= kMaxUdpQueued) {
      auto bytes = flow->in.data().subspan(p.payload_offset, p.payload_size);
      VlessUdpState::Answer answer;  // (no braced lists in coroutines: GCC 12)
      answer.from = dest;
      answer.payload.assign(bytes.begin(), bytes.end());
      state->answers.push_back(std::move(answer));
      state->queued_bytes += p.payload_size;
      state->wake.cancel();
    }
    flow->in.consume(p.size);
    state->flows.touch(dest, flow.get());
  }
  flow->stream->close();
  state->flows.remove(dest, flow.get());
}

// Datagrams to any number of destinations, each over its own flow.
class VlessPacketConn final : public PacketConn {
 public:
  using Open = std::function<awaitable<base::Result<std::unique_ptr<Stream>>>(const Target&)>;
  VlessPacketConn(asio::any_io_executor ex, Open open, const base::Clock& clock)
      : ex_(ex), open_(std::move(open)), state_(std::make_shared<VlessUdpState>(ex, clock)) {}
  ~VlessPacketConn() override { close(); }

  awaitable<error_code> send_to(asio::const_buffer payload, const Target& to) override {
    if (state_->closed) co_return make_error(Errc::closed);
    std::vector<std::uint8_t> frame;
    if (!vless::append_udp_packet({static_cast<const std::uint8_t*>(payload.data()), payload.size()}, frame))
      co_return asio::error::message_size;
    state_->close_flows(state_->flows.expire());
    auto flow = state_->flows.use(to);
    if (!flow) {
      auto opened = co_await open_(to);
      if (!opened) co_return make_error(Errc::unreachable);
      if (state_->closed) co_return make_error(Errc::closed);
      flow = std::make_shared<VlessFlow>(std::move(*opened));
      state_->close_flows(state_->flows.add(to, flow));
      asio::co_spawn(ex_, read_vless_flow(state_, to, flow), asio::detached);
    }
    auto ec = co_await flow->stream->write(asio::buffer(frame));
    if (ec) {
      flow->stream->close();
      state_->flows.remove(to, flow.get());
    }
    co_return ec;
  }

  awaitable<Datagram> receive_from(asio::mutable_buffer buffer) override {
    auto state = state_;
    for (;;) {
      if (!state->answers.empty()) {
        auto answer = std::move(state->answers.front());
        state->answers.pop_front();
        state->queued_bytes -= answer.payload.size();
        std::size_t n = std::min(buffer.size(), answer.payload.size());
        std::memcpy(buffer.data(), answer.payload.data(), n);
        co_return Datagram{{}, n, std::move(answer.from)};
      }
      if (state->closed) co_return Datagram{make_error(Errc::closed), 0, {}};
      state->wake.expires_at(asio::steady_timer::time_point::max());
      co_await state->wake.async_wait(use_nothrow);
    }
  }

  void close() override {
    if (state_->closed) return;
    state_->closed = true;
    state_->close_flows(state_->flows.take_all());
    state_->wake.cancel();
  }

 private:
  asio::any_io_executor ex_;
  Open open_;
  std::shared_ptr<VlessUdpState> state_;
};

enum class Transport { kTcp, kWebSocket, kGrpc };

class VlessOutbound final : public Outbound {
 public:
  VlessOutbound(std::string tag, Target server, vless::Uuid id, Dialer dialer, std::shared_ptr<TlsClient> tls,
                Transport transport, WebSocketOptions ws, std::string grpc_service, bool vision)
      : Outbound(std::move(tag)),
        server_(std::move(server)),
        id_(id),
        dialer_(std::move(dialer)),
        tls_(std::move(tls)),
        transport_(transport),
        ws_(std::move(ws)),
        grpc_service_(std::move(grpc_service)),
        vision_(vision) {}

  std::string_view type() const override { return "vless"; }
  base::Status link(const OutboundSet& all) override { return dialer_.link(all); }

  awaitable<base::Result<std::unique_ptr<Stream>>> dial(const Target& target) override {
    co_return co_await open(vless::Command::kTcp, target);
  }

  awaitable<base::Result<std::unique_ptr<PacketConn>>> listen_packet(const Target&) override {
    auto ex = co_await asio::this_coro::executor;
    auto open_flow = [this](const Target& to) { return open(vless::Command::kUdp, to); };
    co_return std::make_unique<VlessPacketConn>(ex, std::move(open_flow), base::real_clock());
  }

 private:
  awaitable<base::Result<std::unique_ptr<Stream>>> open(vless::Command command, const Target& target) {
    const bool vision = vision_ && command == vless::Command::kTcp;
    auto header = vless::request_header(id_, command, target, vision ? kVisionFlow : "");
    if (!header) co_return fail(header.error().wrap("vless"));
    auto raw = co_await dialer_.dial(server_);
    if (!raw) co_return fail(raw.error().wrap("vless"));
    std::unique_ptr<Stream> stream = std::move(*raw);
    if (tls_) {
      auto secured = co_await tls_->handshake(std::move(stream));
      if (!secured) co_return fail(secured.error().wrap("vless"));
      stream = std::move(*secured);
    }
    if (transport_ == Transport::kWebSocket) {
      auto upgraded = co_await websocket_connect(std::move(stream), ws_);
      if (!upgraded) co_return fail(upgraded.error().wrap("vless"));
      stream = std::move(*upgraded);
    } else if (transport_ == Transport::kGrpc) {
      std::string authority =
          tls_ && !tls_->config().server_name.empty() ? tls_->config().server_name : server_.host_text();
      auto tunnel = co_await grpc_connect(std::move(stream), authority, grpc_service_, tls_ != nullptr);
      if (!tunnel) co_return fail(tunnel.error().wrap("vless"));
      stream = std::move(*tunnel);
    }
    error_code sent = co_await stream->write(asio::buffer(*header));
    if (sent) {
      stream->close();
      co_return fail(base::sprintf("vless: send request: %s", sent.message()));
    }
    if (vision_) {
      // The TLS block was opened with record reads, so this is our own client.
      auto* own = dynamic_cast<Tls13Stream*>(stream.get());
      if (!own) {
        stream->close();
        co_return fail("vless: xtls-rprx-vision: the TLS stream is not our own client");
      }
      stream.release();
      co_return std::make_unique<VisionStream>(std::unique_ptr<Tls13Stream>(own), id_, base::crypto_random());
    }
    co_return std::make_unique<VlessStream>(std::move(stream));
  }

  Target server_;
  vless::Uuid id_;
  Dialer dialer_;
  std::shared_ptr<TlsClient> tls_;
  Transport transport_;
  WebSocketOptions ws_;
  std::string grpc_service_;
  bool vision_ = false;
};

}  // namespace

base::Result<std::unique_ptr<Outbound>> make_vless(std::string tag, ConfigObject& obj, const BuildContext& ctx) {
  auto server = obj.string("server");
  if (!server) return fail(server.error());
  auto port = obj.port("server_port");
  if (!port) return fail(port.error());
  auto uuid_text = obj.string("uuid");
  if (!uuid_text) return fail(uuid_text.error());
  auto id = vless::parse_uuid(*uuid_text);
  if (!id) return fail(obj.error("uuid", "must be a UUID"));
  auto flow = obj.string_or("flow", "");
  if (!flow) return fail(flow.error());
  bool vision = *flow == kVisionFlow;
  if (!flow->empty() && !vision) return fail(obj.error("flow", "not supported by this engine yet"));
  auto dial = Dialer::parse(obj);
  if (!dial) return fail(dial.error());

  auto tls_obj = obj.object("tls");
  if (!tls_obj) return fail(tls_obj.error());
  std::optional<TlsClientConfig> tls;
  if (*tls_obj) {
    auto parsed = parse_tls_client(**tls_obj);
    if (!parsed) return fail(parsed.error());
    if (parsed->enabled) tls = *parsed;
  }

  Transport transport = Transport::kTcp;
  WebSocketOptions ws;
  std::string grpc_service;
  auto tr_obj = obj.object("transport");
  if (!tr_obj) return fail(tr_obj.error());
  if (*tr_obj) {
    ConfigObject& tr = **tr_obj;
    auto kind = tr.string("type");
    if (!kind) return fail(kind.error());
    if (*kind == "ws") {
      transport = Transport::kWebSocket;
      auto path = tr.string_or("path", "/");
      if (!path) return fail(path.error());
      ws.path = path->empty() ? "/" : *path;
      if (ws.path.front() != '/') ws.path.insert(ws.path.begin(), '/');
      const nlohmann::json* headers = tr.raw("headers");
      if (headers) {
        if (!headers->is_object()) return fail(tr.error("headers", "must be an object"));
        for (const auto& [name, value] : headers->items()) {
          if (!value.is_string()) return fail(tr.error("headers", "values must be strings"));
          std::string v = value.get<std::string>();
          // Header text must not be able to start a new header line.
          if (name.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
            return fail(tr.error("headers", "invalid header"));
          }
          // An empty Host keeps the default (the server name).
          if (v.empty()) continue;
          ws.headers.emplace_back(name, v);
        }
      }
      ws.host = tls && !tls->server_name.empty() ? tls->server_name : *server;
    } else if (*kind == "grpc") {
      transport = Transport::kGrpc;
      auto name = tr.string_or("service_name", "");
      if (!name) return fail(name.error());
      grpc_service = *name;
      // HTTP/2 must be negotiated over TLS.
      if (tls) tls->alpn = {"h2"};
    } else {
      return fail(tr.error("type", "not supported by this engine yet"));
    }
    if (auto st = tr.finish(); !st) return fail(st.error());
  }

  if (vision) {
    if (!tls) return fail(obj.error("flow", "xtls-rprx-vision needs tls"));
    if (transport != Transport::kTcp) return fail(obj.error("flow", "xtls-rprx-vision needs the TCP transport"));
    tls->record_reads = true;
  }
  std::shared_ptr<TlsClient> client;
  if (tls) {
    if (tls->server_name.empty()) tls->server_name = *server;
    tls->peer = *server + ":" + std::to_string(*port);
    auto created = TlsClient::create(*tls);
    if (!created) return fail(created.error().wrap(obj.field_path("tls")));
    client = std::move(*created);
  }
  if (auto st = obj.finish(); !st) return fail(st.error());
  return std::make_unique<VlessOutbound>(std::move(tag), Target::from_host(*server, *port), *id,
                                         Dialer(ctx.executor, std::move(*dial)), std::move(client), transport,
                                         std::move(ws), std::move(grpc_service), vision);
}

}  // namespace tavik::engine
