// VLESS over REALITY against the devnet REALITY server (reality_server.py) with its cover site.
#include <fstream>
#include <sys/socket.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <algorithm>

#include "base/base64.h"
#include "engine/transport/reality.h"

#include "devnet_suite.h"

namespace tavik::engine {
namespace {

using nlohmann::json;
using namespace test::devnet;

constexpr const char* kRealityCover = "www.cover.test";
constexpr const char* kShortId = "0123abcd";

class Reality : public DevnetSuite {
 protected:
  static void SetUpTestSuite() {
    SetUpShared();
    ASSERT_TRUE(test::make_certificate(dir_->path(), kRealityCover).has_value());
    cover_ = new Server(start_server(
        {kPython, devnet_script("cover_site.py"), "--cert", dir_->file("cert.pem"), "--key", dir_->file("key.pem")},
        dir_->file("cover.log")));
    auto [priv, pub] = reality_key_pair();
    public_key_ = new std::string(pub);
    {
      std::ofstream f(dir_->file("reality.key"));
      f << priv << "\n";
    }
    server_ = new Server(start_server(
        {kPython, devnet_script("reality_server.py"), "--dest", "127.0.0.1:" + std::to_string(cover_->port),
         "--private-key-file", dir_->file("reality.key"), "--server-name", kRealityCover, "--short-id", kShortId,
         "--uuid", kUuid, "--max-time-diff", "60000"},
        dir_->file("reality.log")));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete cover_;
    cover_ = nullptr;
    delete public_key_;
    public_key_ = nullptr;
    TearDownShared();
  }
  void SetUp() override {
    ASSERT_NE(cover_->port, 0) << "cover_site.py did not start:\n" << cover_->process->log();
    ASSERT_NE(server_->port, 0) << "reality_server.py did not start:\n" << server_->process->log();
  }

  // The application's TLS block C.
  json vless(const std::string& public_key, const std::string& short_id, const std::string& fingerprint = "chrome",
             const std::string& flow = "") const {
    json tls = {{"enabled", true},
                {"server_name", kRealityCover},
                {"utls", {{"enabled", true}, {"fingerprint", fingerprint}}},
                {"reality", {{"enabled", true}, {"public_key", public_key}, {"short_id", short_id}}}};
    return {{"type", "vless"},
            {"tag", "node-reality"},
            {"server", "127.0.0.1"},
            {"server_port", server_->port},
            {"uuid", kUuid},
            {"flow", flow},
            {"tls", tls}};
  }

  static Server* cover_;
  static Server* server_;
  static std::string* public_key_;
};

Server* Reality::cover_ = nullptr;
Server* Reality::server_ = nullptr;
std::string* Reality::public_key_ = nullptr;

TEST_F(Reality, CarriesSmallAndLargePayloadsBothWays) {
  auto out = build(vless(*public_key_, kShortId));
  ASSERT_TRUE(out);
  expect_echo(*out);
}

// REALITY keys on the session id and gets a temporary certificate per
// connection: no connection offers a ticket, however many came before.
TEST_F(Reality, NeverOffersASessionTicket) {
  HelloRecorder recorder(server_->port);
  json doc = vless(*public_key_, kShortId);
  doc["server_port"] = recorder.port();
  auto out = build(doc);
  ASSERT_TRUE(out);
  for (int i = 0; i < 3; ++i) echo_once(*out);
  auto hellos = recorder.hellos();
  ASSERT_EQ(hellos.size(), 3u);
  for (const auto& h : hellos) EXPECT_EQ(hello_offers_ticket(h), std::optional<bool>(false));
}

TEST_F(Reality, EveryFingerprintAuthenticates) {
  for (const char* fp : kFingerprints) {
    SCOPED_TRACE(fp);
    auto out = build(vless(*public_key_, kShortId, fp));
    ASSERT_TRUE(out);
    auto payload = test::random_bytes(70'000);
    auto x = test::run<test::Exchange>(io_, test::exchange(*out, echo_target(), payload, payload.size()));
    ASSERT_TRUE(x.dialed) << x.dial_error.message();
    EXPECT_TRUE(x.received == payload);
  }
}

// Memory held by idle REALITY connections: after each has carried a full
// record both ways and found nothing more to read, what stays per connection (socket, TLS state, keys,
// certificates, the VLESS layer) is under 48 KiB. Heap bytes in use are
// counted by the allocator (mallinfo2), on this thread's only io_context.
TEST_F(Reality, IdleConnectionsHoldLittleMemory) {
  auto out = build(vless(*public_key_, kShortId));
  ASSERT_TRUE(out);
  constexpr std::size_t kConnections = 24;
  std::vector<std::unique_ptr<Stream>> streams;
  auto open_one = [&]() -> awaitable<std::string> {
    auto dialed = co_await out->dial(echo_target());
    if (!dialed) co_return dialed.error().message();
    auto payload = test::random_bytes(20'000);
    auto ec = co_await (*dialed)->write(asio::buffer(payload));
    if (ec) co_return "write: " + ec.message();
    std::vector<std::uint8_t> back(payload.size());
    ec = co_await read_exact(**dialed, asio::buffer(back));
    if (ec) co_return "read: " + ec.message();
    if (back != payload) co_return "the echo differs";
    // Nothing more is coming: the relay would now find nothing to read and
    // give its buffer back, as we do here.
    std::uint8_t probe[64];
    auto more = (*dialed)->try_read_some(asio::buffer(probe));
    if (more.error != asio::error::would_block) co_return "unexpected bytes or error after the echo";
    streams.push_back(std::move(*dialed));
    co_return "";
  };
  // One connection first, so that pools and lazily made tables exist.
  ASSERT_EQ(test::run<std::string>(io_, open_one()), "");
  std::size_t before = mallinfo2().uordblks;
  for (std::size_t i = 0; i < kConnections; ++i) ASSERT_EQ(test::run<std::string>(io_, open_one()), "");
  std::size_t after = mallinfo2().uordblks;
  for (auto& st : streams) ASSERT_TRUE(st);
  // Sanitizer builds replace the allocator, whose counts then stay still.
  if (after <= before) GTEST_SKIP() << "the allocator reports no heap use here";
  std::size_t per_connection = (after - before) / kConnections;
  RecordProperty("idle_bytes_per_connection", static_cast<int>(per_connection));
  EXPECT_LT(per_connection, std::size_t{48} << 10) << per_connection << " bytes per idle connection";
  std::printf("idle REALITY connection: %zu bytes\n", per_connection);
  for (auto& s : streams) s->close();
}

// A client the server does not recognise is handed to the cover site; ours
// must notice (the certificate is the cover site's) and fail the dial
// before a byte of the request or payload is sent.
TEST_F(Reality, WrongKeyOrShortIdFailsClearly) {
  struct Case {
    const char* name;
    std::string public_key;
    std::string short_id;
    const char* server_says;  // the server's log line for the failed check
  };
  auto [other_priv, other_pub] = reality_key_pair();
  (void)other_priv;
  const Case cases[] = {
      {"wrong public key", other_pub, kShortId, "to the cover site: the session id does not open"},
      {"wrong short id", *public_key_, "0123abce", "to the cover site: unknown short id"},
      {"empty short id", *public_key_, "", "to the cover site: unknown short id"},
  };
  std::size_t handed_over = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = build(vless(c.public_key, c.short_id));
    ASSERT_TRUE(out);
    auto x = test::run<test::Exchange>(io_, test::exchange(*out, echo_target(), {1, 2, 3}, 3));
    EXPECT_FALSE(x.dialed) << "a connection the server refused carried " << x.received.size() << " bytes";
    EXPECT_TRUE(x.dial_error.is(kNotRealityServer)) << x.dial_error.message();
    EXPECT_NE(x.dial_error.message().find("vless: reality: the server is not the REALITY server"), std::string::npos)
        << x.dial_error.message();
    EXPECT_TRUE(x.received.empty());
    // One more connection passed to the cover site, for the reason we caused.
    ++handed_over;
    EXPECT_TRUE(log_shows_times(*server_->process, "to the cover site: ", handed_over)) << server_->process->log();
    EXPECT_TRUE(log_shows(*server_->process, c.server_says)) << server_->process->log();
  }
  // The cover site saw our handshake and nothing after it.
  EXPECT_EQ(cover_->process->log().find("GET"), std::string::npos) << cover_->process->log();
}

}  // namespace
}  // namespace tavik::engine
