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
using test::ServerProcess;

constexpr const char* kUotPassword = "devnet anytls udp password";

class AnytlsUdp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    echo_ = new EchoServer();
    other_echo_ = new EchoServer();
    ASSERT_TRUE(test::make_certificate(dir_->path(), "localhost").has_value());
    std::ofstream(dir_->file("anytls.pw")) << kUotPassword << "\n";
    server_ = new ServerProcess(
        {"/usr/bin/python3", std::string(TAVIK_SOURCE_DIR) + "/tools/devnet/anytls_server.py", "--cert",
         dir_->file("cert.pem"), "--key", dir_->file("key.pem"), "--password-file", dir_->file("anytls.pw")},
        dir_->file("anytls.log"));
    port_ = test::devnet::wait_listening(*server_);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete other_echo_;
    other_echo_ = nullptr;
    delete echo_;
    echo_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(port_, 0) << "anytls_server.py did not start:\n" << server_->log(); }

  std::unique_ptr<Outbound> build() {
    json tls = {
        {"enabled", true}, {"server_name", "localhost"}, {"certificate", {test::read_text(dir_->file("cert.pem"))}}};
    json j = {{"type", "anytls"},     {"tag", "node-anytls"},     {"server", "127.0.0.1"},
              {"server_port", port_}, {"password", kUotPassword}, {"tls", tls}};
    auto out = test::build_outbound(j, io_.get_executor());
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
    return out ? std::move(*out) : nullptr;
  }

  std::unique_ptr<PacketConn> listen(Outbound& out, const Target& first) {
    auto conn = test::run<base::Result<std::unique_ptr<PacketConn>>>(io_, out.listen_packet(first));
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().message());
    return conn ? std::move(*conn) : nullptr;
  }

  test::UdpEcho echo(PacketConn& conn, const Target& to, std::vector<std::uint8_t> payload) {
    return test::run<test::UdpEcho>(io_, test::udp_echo(conn, to, std::move(payload)));
  }

  static Target udp_target(const EchoServer& e) { return Target::from_host("127.0.0.1", e.udp_port()); }

  static testing::TempDir* dir_;
  static EchoServer* echo_;
  static EchoServer* other_echo_;
  static ServerProcess* server_;
  static std::uint16_t port_;
  asio::io_context io_;
};

testing::TempDir* AnytlsUdp::dir_ = nullptr;
EchoServer* AnytlsUdp::echo_ = nullptr;
EchoServer* AnytlsUdp::other_echo_ = nullptr;
ServerProcess* AnytlsUdp::server_ = nullptr;
std::uint16_t AnytlsUdp::port_ = 0;

TEST_F(AnytlsUdp, DatagramsToTwoDestinationsComeBackFromEach) {
  auto out = build();
  ASSERT_TRUE(out);
  auto conn = listen(*out, udp_target(*echo_));
  ASSERT_TRUE(conn);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1200}, std::size_t{30'000}}) {
    for (const EchoServer* e : {echo_, other_echo_}) {
      SCOPED_TRACE("port " + std::to_string(e->udp_port()) + ", payload " + std::to_string(size));
      auto x = echo(*conn, udp_target(*e), test::random_bytes(size));
      ASSERT_FALSE(x.error) << x.error.message() << "\n" << server_->log();
      EXPECT_EQ(x.from, udp_target(*e)) << "the answer names its source";
    }
  }
  EXPECT_TRUE(test::devnet::log_shows(*server_, "UDP over TCP, non-connect form")) << server_->log();
  conn->close();
  out->close();
}

TEST_F(AnytlsUdp, SeveralAssociationsAndAStreamAtOnce) {
  auto out = build();
  ASSERT_TRUE(out);
  auto a = listen(*out, udp_target(*echo_));
  auto b = listen(*out, udp_target(*other_echo_));
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    auto xa = echo(*a, udp_target(*echo_), test::random_bytes(50 + i));
    auto xb = echo(*b, udp_target(*other_echo_), test::random_bytes(500 + i));
    ASSERT_FALSE(xa.error || xb.error) << xa.error.message() << " / " << xb.error.message() << "\n" << server_->log();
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
  auto out = build();
  ASSERT_TRUE(out);
  auto conn = listen(*out, udp_target(*echo_));
  ASSERT_TRUE(conn);
  ASSERT_FALSE(echo(*conn, udp_target(*echo_), {1, 2, 3}).error);
  // Not on loopback: the server drops the packet and keeps the stream.
  std::vector<std::uint8_t> lost = {9, 9, 9};
  auto sent = test::run<error_code>(io_, conn->send_to(asio::buffer(lost), Target::from_host("192.0.2.1", 9)));
  EXPECT_FALSE(sent) << sent.message();
  EXPECT_TRUE(test::devnet::log_shows(*server_, "packet dropped")) << server_->log();
  auto after = echo(*conn, udp_target(*echo_), {4, 5, 6});
  EXPECT_FALSE(after.error) << after.error.message() << "\n" << server_->log();
  EXPECT_EQ(after.other_answers, 0u);
  conn->close();
  out->close();
}

}  // namespace anytls_udp_devnet
}  // namespace tavik::engine
