// VLESS with the Vision flow against the devnet Vision server (vision_server.py).
#include <sys/socket.h>
#include <algorithm>

#include "engine/core/config_object.h"
#include "engine/outbound/vless_vision.h"
#include "engine/transport/tls.h"

#include "devnet_suite.h"

namespace tavik::engine {
namespace {

using nlohmann::json;
using namespace test::devnet;

// A TLS 1.3 echo server on Python's ssl: the inner TLS that Vision copies
// directly once both sides have switched.
constexpr const char* kTlsEcho = R"(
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

class Vision : public DevnetSuite {
 protected:
  static void SetUpTestSuite() {
    SetUpShared();
    ASSERT_TRUE(test::make_certificate(dir_->path(), "localhost").has_value());
    server_ = new Server(start_server({kPython, devnet_script("vision_server.py"), "--cert", dir_->file("cert.pem"),
                                       "--key", dir_->file("key.pem"), "--uuid", kUuid},
                                      dir_->file("vision.log")));
    tls_echo_ = new Server(start_server({kPython, "-c", kTlsEcho, dir_->file("cert.pem"), dir_->file("key.pem")},
                                        dir_->file("tls_echo.log")));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete tls_echo_;
    tls_echo_ = nullptr;
    TearDownShared();
  }
  void SetUp() override {
    ASSERT_NE(server_->port, 0) << "vision_server.py did not start:\n" << server_->process->log();
    ASSERT_NE(tls_echo_->port, 0) << "the TLS echo server did not start:\n" << tls_echo_->process->log();
  }

  json vless(const std::string& uuid, json utls = nullptr) const {
    json tls = {
        {"enabled", true}, {"server_name", "localhost"}, {"certificate", {test::read_text(dir_->file("cert.pem"))}}};
    if (!utls.is_null()) tls["utls"] = utls;
    return {{"type", "vless"},
            {"tag", "node-vision"},
            {"server", "127.0.0.1"},
            {"server_port", server_->port},
            {"uuid", uuid},
            {"flow", "xtls-rprx-vision"},
            {"tls", tls}};
  }

  static Server* server_;
  static Server* tls_echo_;
};

Server* Vision::server_ = nullptr;
Server* Vision::tls_echo_ = nullptr;

// Not inner TLS: padded frames, then plain bytes inside the outer TLS.
TEST_F(Vision, CarriesPlainPayloadsBothWays) {
  for (json utls : {json(nullptr), json{{"enabled", true}, {"fingerprint", "firefox"}}}) {
    SCOPED_TRACE(utls.dump());
    auto out = build(vless(kUuid, utls));
    ASSERT_TRUE(out);
    expect_echo(*out);
  }
}

// Inner TLS 1.3 through Vision: both directions switch to direct copy, and
// megabytes pass through the inner TLS unharmed.
TEST_F(Vision, InnerTls13SwitchesToDirectCopy) {
  auto out = build(vless(kUuid));
  ASSERT_TRUE(out);
  json inner_block = {
      {"enabled", true}, {"server_name", "localhost"}, {"certificate", {test::read_text(dir_->file("cert.pem"))}}};
  for (bool own_inner : {false, true}) {
    SCOPED_TRACE(own_inner ? "inner TLS: our client" : "inner TLS: OpenSSL");
    if (own_inner) inner_block["utls"] = {{"enabled", true}, {"fingerprint", "chrome"}};
    ConfigObject o(inner_block, "tls");
    auto cfg = parse_tls_client(o);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    auto inner_client = TlsClient::create(*cfg);
    ASSERT_TRUE(inner_client.has_value()) << inner_client.error().message();
    auto payload = test::random_bytes(std::size_t{8} << 20);
    struct Seen {
      std::string error;
      std::vector<std::uint8_t> received;
      bool reads_raw = false, writes_raw = false;
    };
    auto seen = test::run<Seen>(io_, [&]() -> awaitable<Seen> {
      Seen r;
      auto dialed = co_await out->dial(Target::from_host("127.0.0.1", tls_echo_->port));
      if (!dialed) {
        r.error = "dial: " + dialed.error().message();
        co_return r;
      }
      auto* vision = dynamic_cast<VisionStream*>(dialed->get());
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
    EXPECT_TRUE(seen.received == payload) << seen.received.size() << " of " << payload.size() << " bytes";
    EXPECT_TRUE(seen.reads_raw) << "the server never sent its direct frame\n" << server_->process->log();
    EXPECT_TRUE(seen.writes_raw) << "we never sent our direct frame";
  }
}

TEST_F(Vision, UnknownUserIdIsRefused) {
  auto out = build(vless(kOtherUuid));
  ASSERT_TRUE(out);
  expect_refused(*out);
}

// A scripted TLS 1.3 server for what a sound Vision server never sends: for
// each connection in turn it reads the request, answers with the given
// bytes (hex, one TLS record) and closes with close_notify.
constexpr const char* kScriptedVision = R"(
import binascii, socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.minimum_version = ssl.TLSVersion.TLSv1_3
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
ls = socket.socket()
ls.bind(('127.0.0.1', 0))
ls.listen(8)
print('listening 127.0.0.1:%d' % ls.getsockname()[1], flush=True)
for answer in sys.argv[3].split(','):
    c, _ = ls.accept()
    try:
        t = ctx.wrap_socket(c, server_side=True)
        t.recv(65536)
        t.sendall(binascii.unhexlify(answer))
        t.unwrap()
    except (OSError, ssl.SSLError):
        pass
    c.close()
)";

TEST_F(Vision, MalformedOrTruncatedFramesFailClearly) {
  const std::string id = "0b1c6f4e7c3a4a519d7e2f1f0f7a9c11";
  const std::string other = "5d2e9a310c4b4f7e8a163b9c7d0e4f21";
  struct Case {
    const char* name;
    std::string answer;  // hex, after nothing: the VLESS response header comes first
    const char* error;
  };
  const Case cases[] = {
      {"cut inside a header", "0000" + id + "0000", "vision: the stream ended inside a frame"},
      {"cut inside the content", "0000" + id + "0000100000" + "61626364", "vision: the stream ended inside a frame"},
      {"cut inside the padding", "0000" + id + "0000010010" + "61" + "0000", "vision: the stream ended inside a frame"},
      {"cut inside the user id", "0000" + id.substr(0, 10), "vision: the stream ended inside a frame"},
      {"unknown command", "0000" + id + "0700000000", "vision: unknown frame command 7"},
      {"another user id", "0000" + other + "0000000000", "vision: the first frame carries another user id"},
      {"direct frame inside a record", "0000" + id + "0200010000" + "78" + "7979",
       "vision: the server's direct frame does not end where its TLS record ends"},
      {"another response version", "0100", "vision: vless: unexpected response version"},
  };
  std::string answers;
  for (const auto& c : cases) answers += (answers.empty() ? "" : ",") + c.answer;
  Server scripted =
      start_server({kPython, "-c", kScriptedVision, dir_->file("cert.pem"), dir_->file("key.pem"), answers},
                   dir_->file("scripted_vision.log"));
  ASSERT_NE(scripted.port, 0) << scripted.process->log();
  json j = vless(kUuid);
  j["server_port"] = scripted.port;
  auto out = build(j);
  ASSERT_TRUE(out);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Seen {
      std::string dial_error;
      error_code read_error;
      std::optional<base::Error> vision_error;
    };
    auto seen = test::run<Seen>(io_, [&]() -> awaitable<Seen> {
      Seen r;
      auto dialed = co_await out->dial(echo_target());
      if (!dialed) {
        r.dial_error = dialed.error().message();
        co_return r;
      }
      // The first write makes the server answer.
      (void)co_await (*dialed)->write(asio::buffer(std::string("hello")));
      std::vector<std::uint8_t> buf(4096);
      for (;;) {
        auto got = co_await (*dialed)->read_some(asio::buffer(buf));
        if (got.error) {
          r.read_error = got.error;
          break;
        }
      }
      if (auto* v = dynamic_cast<VisionStream*>(dialed->get())) r.vision_error = v->error();
      (*dialed)->close();
      co_return r;
    });
    ASSERT_EQ(seen.dial_error, "");
    EXPECT_EQ(seen.read_error, make_error(Errc::protocol)) << seen.read_error.message();
    ASSERT_TRUE(seen.vision_error.has_value());
    EXPECT_TRUE(seen.vision_error->is(vision::kBadFrame));
    EXPECT_EQ(seen.vision_error->message(), c.error);
  }
}

}  // namespace
}  // namespace tavik::engine
