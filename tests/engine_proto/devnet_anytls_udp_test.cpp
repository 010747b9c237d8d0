// AnyTLS UDP (UDP over TCP, version 2, non-connect form) against the
// devnet's anytls_server.py, which shares no code with the engine:
// datagrams of several sizes to two UDP echo destinations over one
// association, an empty datagram, several associations on one session, and
// a refused destination that costs only its packet.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "devnet_suite.h"
#include "loopback.h"
#include "support/temp_dir.h"

namespace tavik::engine {
namespace anytls_udp_devnet {

using nlohmann::json;
using test::EchoServer;

constexpr const char* kUotPassword = "devnet anytls udp password";

class AnytlsUdp : public test::devnet::DevnetUdpSuite {
 protected:
  static void SetUpTestSuite() {
    SetUpShared();
    ASSERT_TRUE(test::make_certificate(dir_->path(), "localhost").has_value());
    std::ofstream(dir_->file("anytls.pw")) << kUotPassword << "\n";
    server_ = new test::devnet::Server(test::devnet::start_server(
        {test::devnet::kPython, test::devnet::devnet_script("anytls_server.py"), "--cert", dir_->file("cert.pem"),
         "--key", dir_->file("key.pem"), "--password-file", dir_->file("anytls.pw")},
        dir_->file("anytls.log")));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    TearDownShared();
  }
  void SetUp() override {
    ASSERT_NE(server_->port, 0) << "anytls_server.py did not start:\n" << server_->process->log();
  }

  std::unique_ptr<Outbound> anytls() {
    json tls = {
        {"enabled", true}, {"server_name", "localhost"}, {"certificate", {test::read_text(dir_->file("cert.pem"))}}};
    return build({{"type", "anytls"},
                  {"tag", "node-anytls"},
                  {"server", "127.0.0.1"},
                  {"server_port", server_->port},
                  {"password", kUotPassword},
                  {"tls", tls}});
  }

  inline static test::devnet::Server* server_ = nullptr;
};

TEST_F(AnytlsUdp, DatagramsToTwoDestinationsComeBackFromEach) {
  auto out = anytls();
  ASSERT_TRUE(out);
  auto conn = listen(*out, udp_target(*echo_));
  ASSERT_TRUE(conn);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1200}, std::size_t{30'000}}) {
    for (const EchoServer* e : {echo_, other_echo_}) {
      SCOPED_TRACE("port " + std::to_string(e->udp_port()) + ", payload " + std::to_string(size));
      auto x = echo(*conn, udp_target(*e), test::random_bytes(size));
      ASSERT_FALSE(x.error) << x.error.message() << "\n" << server_->process->log();
      EXPECT_EQ(x.from, udp_target(*e)) << "the answer names its source";
    }
  }
  EXPECT_TRUE(test::devnet::log_shows(*server_->process, "UDP over TCP, non-connect form")) << server_->process->log();
  conn->close();
  out->close();
}

TEST_F(AnytlsUdp, SeveralAssociationsAndAStreamAtOnce) {
  auto out = anytls();
  ASSERT_TRUE(out);
  auto a = listen(*out, udp_target(*echo_));
  auto b = listen(*out, udp_target(*other_echo_));
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    auto xa = echo(*a, udp_target(*echo_), test::random_bytes(50 + i));
    auto xb = echo(*b, udp_target(*other_echo_), test::random_bytes(500 + i));
    ASSERT_FALSE(xa.error || xb.error) << xa.error.message() << " / " << xb.error.message() << "\n"
                                       << server_->process->log();
  }
  // A TCP stream next to them still works.
  auto payload = test::random_bytes(100'000);
  auto x = test::run<test::Exchange>(
      io_, test::exchange(*out, Target::from_host("127.0.0.1", echo_->port()), payload, payload.size()));
  ASSERT_TRUE(x.dialed) << x.dial_error.message();
  EXPECT_TRUE(x.received == payload);
  a->close();
  b->close();
  out->close();
}

TEST_F(AnytlsUdp, RefusedDestinationDropsOnlyItsPacket) {
  auto out = anytls();
  ASSERT_TRUE(out);
  auto conn = listen(*out, udp_target(*echo_));
  ASSERT_TRUE(conn);
  ASSERT_FALSE(echo(*conn, udp_target(*echo_), {1, 2, 3}).error);
  // Not on loopback: the server drops the packet and keeps the stream.
  std::vector<std::uint8_t> lost = {9, 9, 9};
  auto sent = test::run<error_code>(io_, conn->send_to(asio::buffer(lost), Target::from_host("192.0.2.1", 9)));
  EXPECT_FALSE(sent) << sent.message();
  EXPECT_TRUE(test::devnet::log_shows(*server_->process, "packet dropped")) << server_->process->log();
  auto after = echo(*conn, udp_target(*echo_), {4, 5, 6});
  EXPECT_FALSE(after.error) << after.error.message() << "\n" << server_->process->log();
  EXPECT_EQ(after.other_answers, 0u);
  conn->close();
  out->close();
}

}  // namespace anytls_udp_devnet
}  // namespace tavik::engine
