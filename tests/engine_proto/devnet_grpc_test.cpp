// VLESS over gRPC against the devnet gRPC server (grpc_gun_server.py).
#include <algorithm>

#include "devnet_suite.h"

namespace tavik::engine {
namespace {

using nlohmann::json;
using namespace test::devnet;

class GrpcGun : public DevnetSuite {
 protected:
  static void SetUpTestSuite() {
    SetUpShared();
    // The openssl command line; the name is both the pinned name and the SAN.
    ASSERT_TRUE(test::make_certificate(dir_->path(), "localhost").has_value());
    server_ = new Server(start_server({kPython, devnet_script("grpc_gun_server.py"), "--cert", dir_->file("cert.pem"),
                                       "--key", dir_->file("key.pem"), "--uuid", kUuid, "--service-name", kService},
                                      dir_->file("grpc_gun.log")));
  }
  static void TearDownTestSuite() {
    delete server_;  // SIGTERM
    server_ = nullptr;
    TearDownShared();
  }

  void SetUp() override {
    ASSERT_NE(server_->port, 0) << "grpc_gun_server.py did not start:\n" << server_->process->log();
  }

  json vless(const std::string& uuid, const std::string& service = kService) const {
    json tls = {
        {"enabled", true}, {"server_name", "localhost"}, {"certificate", {test::read_text(dir_->file("cert.pem"))}}};
    return {{"type", "vless"},
            {"tag", "node-grpc"},
            {"server", "127.0.0.1"},
            {"server_port", server_->port},
            {"uuid", uuid},
            {"tls", tls},
            {"transport", {{"type", "grpc"}, {"service_name", service}}}};
  }

  static Server* server_;
};

Server* GrpcGun::server_ = nullptr;

TEST_F(GrpcGun, CarriesSmallAndLargePayloadsBothWays) {
  auto out = build(vless(kUuid));
  ASSERT_TRUE(out);
  expect_echo(*out);
  // The server saw sound HTTP/2 and gRPC framing throughout.
  EXPECT_EQ(server_->process->log().find("HTTP/2:"), std::string::npos) << server_->process->log();
  EXPECT_EQ(server_->process->log().find(": call "), std::string::npos) << server_->process->log();
}

TEST_F(GrpcGun, SeveralTunnelsAtOnce) {
  auto out = build(vless(kUuid));
  ASSERT_TRUE(out);
  std::vector<std::vector<std::uint8_t>> payloads;
  for (std::size_t n : {7u, 70'000u, 300'000u}) payloads.push_back(test::random_bytes(n));
  auto results = test::run<std::vector<test::Exchange>>(io_, [&]() -> awaitable<std::vector<test::Exchange>> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b, c] = co_await (test::exchange(*out, echo_target(), payloads[0], payloads[0].size()) &&
                               test::exchange(*out, echo_target(), payloads[1], payloads[1].size()) &&
                               test::exchange(*out, echo_target(), payloads[2], payloads[2].size()));
    co_return std::vector<test::Exchange>{std::move(a), std::move(b), std::move(c)};
  });
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE("tunnel " + std::to_string(i));
    ASSERT_TRUE(results[i].dialed) << results[i].dial_error.message();
    EXPECT_FALSE(results[i].read_error) << results[i].read_error.message();
    EXPECT_TRUE(results[i].received == payloads[i]);
  }
}

TEST_F(GrpcGun, UnknownUserIdIsRefused) {
  auto out = build(vless(kOtherUuid));
  ASSERT_TRUE(out);
  expect_refused(*out);
  EXPECT_TRUE(log_shows(*server_->process, "refused: unknown user")) << server_->process->log();
  // The server keeps serving the right user afterwards.
  auto good = build(vless(kUuid));
  ASSERT_TRUE(good);
  auto payload = test::random_bytes(1500);
  auto x = test::run<test::Exchange>(io_, test::exchange(*good, echo_target(), payload, payload.size()));
  ASSERT_TRUE(x.dialed) << x.dial_error.message();
  EXPECT_TRUE(x.received == payload);
}

TEST_F(GrpcGun, WrongServiceNameIsRefused) {
  auto out = build(vless(kUuid, "other.Service"));
  ASSERT_TRUE(out);
  expect_refused(*out);
  EXPECT_TRUE(log_shows(*server_->process, "unknown call /other.Service/Tun")) << server_->process->log();
}

}  // namespace
}  // namespace tavik::engine
