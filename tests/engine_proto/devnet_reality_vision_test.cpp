// VLESS with the Vision flow over REALITY, against the devnet's
// reality_server.py --flow xtls-rprx-vision with cover_site.py behind it
// (neither shares code with the engine): one byte and larger plain payloads,
// 8 MiB of inner TLS 1.3 that switches both directions to direct copy, half
// closes, a wrong short id that fails clearly, and a request without the
// flow that the node refuses.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <string>

#include "base/base64.h"
#include "engine/core/config_object.h"
#include "engine/outbound/vless_vision.h"
#include "engine/transport/reality.h"
#include "engine/transport/tls.h"
#include "devnet_suite.h"
#include "loopback.h"
#include "support/temp_dir.h"

namespace tavik::engine {
namespace reality_vision_devnet {

using nlohmann::json;
using test::EchoServer;
using test::ServerProcess;

constexpr const char* kRvCover = "www.cover.test";
constexpr const char* kRvShortId = "a1b2c3d4";

// A TLS 1.3 echo server on Python's ssl: the inner TLS that Vision copies
// directly once both sides have switched.
constexpr const char* kRvTlsEcho = R"(
import asyncio, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.minimum_version = ssl.TLSVersion.TLSv1_3
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
async def echo(r, w):
    while True:
        d = await r.read(65536)
        if not d:
            break
        w.write(d)
        await w.drain()
    w.close()
async def main():
    s = await asyncio.start_server(echo, '127.0.0.1', 0, ssl=ctx)
    print('listening 127.0.0.1:%d' % s.sockets[0].getsockname()[1], flush=True)
    await s.serve_forever()
asyncio.run(main())
)";

class RealityVision : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    echo_ = new EchoServer();
    ASSERT_TRUE(test::make_certificate(dir_->path(), kRvCover).has_value());
    cover_ = new ServerProcess({test::devnet::kPython, test::devnet::devnet_script("cover_site.py"), "--cert",
                                dir_->file("cert.pem"), "--key", dir_->file("key.pem")},
                               dir_->file("cover.log"));
    cover_port_ = test::devnet::wait_listening(*cover_);
    auto [priv, pub] = test::devnet::reality_key_pair();
    public_key_ = new std::string(pub);
    std::ofstream(dir_->file("reality.key")) << priv << "\n";
    server_ = new ServerProcess(
        {test::devnet::kPython, test::devnet::devnet_script("reality_server.py"), "--dest",
         "127.0.0.1:" + std::to_string(cover_port_), "--private-key-file", dir_->file("reality.key"), "--server-name",
         kRvCover, "--short-id", kRvShortId, "--uuid", test::devnet::kUuid, "--flow", "xtls-rprx-vision"},
        dir_->file("reality.log"));
    port_ = test::devnet::wait_listening(*server_);
    tls_echo_ =
        new ServerProcess({test::devnet::kPython, "-c", kRvTlsEcho, dir_->file("cert.pem"), dir_->file("key.pem")},
                          dir_->file("tls_echo.log"));
    tls_echo_port_ = test::devnet::wait_listening(*tls_echo_);
  }
  static void TearDownTestSuite() {
    delete tls_echo_;
    tls_echo_ = nullptr;
    delete server_;
    server_ = nullptr;
    delete cover_;
    cover_ = nullptr;
    delete public_key_;
    public_key_ = nullptr;
    delete echo_;
    echo_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(cover_port_, 0) << "cover_site.py did not start:\n" << cover_->log();
    ASSERT_NE(port_, 0) << "reality_server.py did not start:\n" << server_->log();
    ASSERT_NE(tls_echo_port_, 0) << "the TLS echo server did not start:\n" << tls_echo_->log();
  }

  json vless(const std::string& short_id, const std::string& flow = "xtls-rprx-vision") const {
    json tls = {{"enabled", true},
                {"server_name", kRvCover},
                {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
                {"reality", {{"enabled", true}, {"public_key", *public_key_}, {"short_id", short_id}}}};
    return {{"type", "vless"},
            {"tag", "node-reality-vision"},
            {"server", "127.0.0.1"},
            {"server_port", port_},
            {"uuid", test::devnet::kUuid},
            {"flow", flow},
            {"tls", tls}};
  }

  std::unique_ptr<Outbound> build(const json& j) {
    auto out = test::build_outbound(j, io_.get_executor());
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
    return out ? std::move(*out) : nullptr;
  }

  Target echo_target() const { return Target::from_host("127.0.0.1", echo_->port()); }

  static testing::TempDir* dir_;
  static EchoServer* echo_;
  static ServerProcess* cover_;
  static ServerProcess* server_;
  static ServerProcess* tls_echo_;
  static std::string* public_key_;
  static std::uint16_t cover_port_, port_, tls_echo_port_;
  asio::io_context io_;
};

testing::TempDir* RealityVision::dir_ = nullptr;
EchoServer* RealityVision::echo_ = nullptr;
ServerProcess* RealityVision::cover_ = nullptr;
ServerProcess* RealityVision::server_ = nullptr;
ServerProcess* RealityVision::tls_echo_ = nullptr;
std::string* RealityVision::public_key_ = nullptr;
std::uint16_t RealityVision::cover_port_ = 0;
std::uint16_t RealityVision::port_ = 0;
std::uint16_t RealityVision::tls_echo_port_ = 0;

// Not inner TLS: padded frames, then plain bytes inside the outer TLS.
TEST_F(RealityVision, CarriesOneByteAndLargerPlainPayloads) {
  auto out = build(vless(kRvShortId));
  ASSERT_TRUE(out);
  for (std::size_t size : {std::size_t{1}, std::size_t{1500}, std::size_t{1} << 20}) {
    SCOPED_TRACE("payload " + std::to_string(size));
    auto payload = test::random_bytes(size);
    auto x = test::run<test::Exchange>(
        io_, test::exchange(*out, echo_target(), payload, payload.size(), std::chrono::seconds(120)));
    ASSERT_TRUE(x.dialed) << x.dial_error.message() << "\n" << server_->log();
    EXPECT_FALSE(x.read_error) << x.read_error.message();
    ASSERT_EQ(x.received.size(), payload.size());
    EXPECT_TRUE(x.received == payload);
  }
}

// 8 MiB of inner TLS 1.3: both directions leave the outer TLS (the direct
// frames), and every byte arrives.
TEST_F(RealityVision, InnerTls13EightMiBSwitchesToDirectCopy) {
  auto out = build(vless(kRvShortId));
  ASSERT_TRUE(out);
  json inner_block = {
      {"enabled", true}, {"server_name", kRvCover}, {"certificate", {test::read_text(dir_->file("cert.pem"))}}};
  ConfigObject o(inner_block, "tls");
  auto cfg = parse_tls_client(o);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  auto inner_client = TlsClient::create(*cfg);
  ASSERT_TRUE(inner_client.has_value()) << inner_client.error().message();
  auto payload = test::random_bytes(std::size_t{8} << 20);
  struct Seen {
    std::string error;
    std::vector<std::uint8_t> received;
    bool vision = false, reads_raw = false, writes_raw = false;
  };
  auto seen = test::run<Seen>(io_, [&]() -> awaitable<Seen> {
    Seen r;
    auto dialed = co_await out->dial(Target::from_host("127.0.0.1", tls_echo_port_));
    if (!dialed) {
      r.error = "dial: " + dialed.error().message();
      co_return r;
    }
    auto* vision = dynamic_cast<VisionStream*>(dialed->get());
    r.vision = vision != nullptr;
    auto inner = co_await (*inner_client)->handshake(std::move(*dialed));
    if (!inner) {
      r.error = "inner handshake: " + inner.error().message();
      co_return r;
    }
    using namespace asio::experimental::awaitable_operators;
    Stream& s = **inner;
    auto writer = [&]() -> awaitable<void> {
      for (std::size_t at = 0; at < payload.size(); at += 60'000) {
        auto ec =
            co_await s.write(asio::buffer(payload.data() + at, std::min<std::size_t>(60'000, payload.size() - at)));
        if (ec) co_return;
      }
    };
    auto reader = [&]() -> awaitable<void> {
      std::vector<std::uint8_t> buf(65536);
      while (r.received.size() < payload.size()) {
        auto got = co_await s.read_some(asio::buffer(buf));
        if (got.error) {
          r.error = "read: " + got.error.message();
          co_return;
        }
        r.received.insert(r.received.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got.size));
      }
    };
    asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::seconds(120));
    auto done = co_await ((writer() && reader()) || deadline.async_wait(use_nothrow));
    if (done.index() == 1) r.error = "timed out";
    if (vision) {
      r.reads_raw = vision->reads_raw();
      r.writes_raw = vision->writes_raw();
    }
    s.close();
    co_return r;
  });
  EXPECT_EQ(seen.error, "");
  EXPECT_TRUE(seen.vision) << "the REALITY connection did not carry a Vision stream";
  EXPECT_TRUE(seen.received == payload) << seen.received.size() << " of " << payload.size() << " bytes";
  EXPECT_TRUE(seen.reads_raw) << "the server never sent its direct frame\n" << server_->log();
  EXPECT_TRUE(seen.writes_raw) << "we never sent our direct frame";
}

// Our half close reaches the target, its answer still comes back, and the
// target's end ends our stream cleanly.
TEST_F(RealityVision, HalfClosePassesBothWays) {
  auto out = build(vless(kRvShortId));
  ASSERT_TRUE(out);
  auto payload = test::random_bytes(100'000);
  auto got = test::run<std::pair<std::vector<std::uint8_t>, std::string>>(
      io_, [&]() -> awaitable<std::pair<std::vector<std::uint8_t>, std::string>> {
        std::vector<std::uint8_t> received;
        auto dialed = co_await out->dial(echo_target());
        if (!dialed) co_return std::pair{received, "dial: " + dialed.error().message()};
        Stream& s = **dialed;
        auto ec = co_await s.write(asio::buffer(payload));
        if (ec) co_return std::pair{received, "write: " + ec.message()};
        ec = co_await s.shutdown_write();
        if (ec) co_return std::pair{received, "shutdown_write: " + ec.message()};
        std::vector<std::uint8_t> buf(16384);
        for (;;) {
          auto r = co_await s.read_some(asio::buffer(buf));
          if (r.error == asio::error::eof) break;
          if (r.error) co_return std::pair{received, "read: " + r.error.message()};
          received.insert(received.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.size));
        }
        co_return std::pair{received, std::string()};
      });
  EXPECT_EQ(got.second, "") << server_->log();
  EXPECT_TRUE(got.first == payload) << got.first.size() << " of " << payload.size() << " bytes";
}

TEST_F(RealityVision, WrongShortIdOrMissingFlowFailsClearly) {
  // A wrong short id: the cover site answers, the dial fails naming REALITY,
  // and nothing is sent.
  auto wrong = build(vless("a1b2c3d5"));
  ASSERT_TRUE(wrong);
  auto x = test::run<test::Exchange>(io_, test::exchange(*wrong, echo_target(), {1, 2, 3}, 3));
  EXPECT_FALSE(x.dialed) << "a connection the server refused carried " << x.received.size() << " bytes";
  EXPECT_TRUE(x.dial_error.is(kNotRealityServer)) << x.dial_error.message();
  EXPECT_NE(x.dial_error.message().find("vless: reality: the server is not the REALITY server"), std::string::npos)
      << x.dial_error.message();
  EXPECT_TRUE(test::devnet::log_shows(*server_, "to the cover site: unknown short id")) << server_->log();

  // The right short id without the flow: this node refuses the request, and
  // the stream ends without a byte.
  auto plain = build(vless(kRvShortId, ""));
  ASSERT_TRUE(plain);
  auto y =
      test::run<test::Exchange>(io_, test::exchange(*plain, echo_target(), {1, 2, 3}, 3, std::chrono::seconds(30)));
  if (y.dialed) {
    EXPECT_TRUE(y.received.empty()) << y.received.size() << " bytes came back";
    EXPECT_TRUE(y.read_error);
    EXPECT_NE(y.read_error, make_error(Errc::timed_out)) << "the stream did not end within 30 s";
  }
  EXPECT_TRUE(test::devnet::log_shows(*server_, "refused: VLESS flow '' on TCP")) << server_->log();
}

}  // namespace reality_vision_devnet
}  // namespace tavik::engine
