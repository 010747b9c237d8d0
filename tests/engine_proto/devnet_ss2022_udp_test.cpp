// Shadowsocks 2022 UDP against the devnet's ss2022_server.py --udp, which
// shares no code with the engine: every 2022 method, datagrams of several
// sizes to two UDP echo destinations, a long run of packets in one session,
// two associations at once, a wrong key that the server drops, and the whole
// engine: a SOCKS5 UDP ASSOCIATE of its mixed inbound routed to the node.
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "devnet_suite.h"
#include "engine/core/instance.h"
#include "loopback.h"
#include "support/temp_dir.h"

namespace tavik::engine {
namespace ss2022_udp_devnet {

using nlohmann::json;
using test::EchoServer;

struct UdpMethodCase {
  const char* method;
  const char* key;    // base64 PSK the server holds
  const char* wrong;  // same length, another key
};

const UdpMethodCase kUdpMethodCases[] = {
    {"2022-blake3-aes-128-gcm", "EBESExQVFhcYGRobHB0eHw==", "f35+fXx7enl4d3Z1dHNycQ=="},
    {"2022-blake3-aes-256-gcm",
     "MDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk8=", "T05NTEtKSUhHRkVEQ0JBQD8+PTw7Ojk4NzY1NDMyMTA="},
    {"2022-blake3-chacha20-poly1305",
     "ZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGQ=", "ZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWU="},
};

class Ss2022Udp : public test::devnet::DevnetUdpSuite, public ::testing::WithParamInterface<UdpMethodCase> {
 protected:
  static void SetUpTestSuite() {
    SetUpShared();
    servers_ = new std::map<std::string, test::devnet::Server>();
    for (const auto& c : kUdpMethodCases) {
      std::string key_file = dir_->file(std::string(c.method) + ".psk");
      std::ofstream(key_file) << c.key << "\n";
      (*servers_)[c.method] =
          test::devnet::start_server({test::devnet::kPython, test::devnet::devnet_script("ss2022_server.py"),
                                      "--method", c.method, "--key-file", key_file, "--udp"},
                                     dir_->file(std::string(c.method) + ".log"));
    }
  }
  static void TearDownTestSuite() {
    delete servers_;  // SIGTERM to each
    servers_ = nullptr;
    TearDownShared();
  }

  const test::devnet::Server& server() const { return servers_->at(GetParam().method); }
  void SetUp() override {
    ASSERT_NE(server().port, 0) << "ss2022_server.py did not start:\n" << server().process->log();
  }

  std::unique_ptr<Outbound> node(const std::string& key) {
    return build({{"type", "shadowsocks"},
                  {"tag", "node-ss"},
                  {"server", "127.0.0.1"},
                  {"server_port", server().port},
                  {"method", GetParam().method},
                  {"password", key}});
  }

  inline static std::map<std::string, test::devnet::Server>* servers_ = nullptr;
};

TEST_P(Ss2022Udp, DatagramsToTwoDestinationsComeBackFromEach) {
  auto out = node(GetParam().key);
  ASSERT_TRUE(out);
  auto conn = listen(*out, udp_target(*echo_));
  ASSERT_TRUE(conn);
  for (std::size_t size : {std::size_t{1}, std::size_t{1200}, std::size_t{30'000}}) {
    for (const EchoServer* e : {echo_, other_echo_}) {
      SCOPED_TRACE("port " + std::to_string(e->udp_port()) + ", payload " + std::to_string(size));
      auto x = echo(*conn, udp_target(*e), test::random_bytes(size));
      ASSERT_FALSE(x.error) << x.error.message() << "\n" << server().process->log();
      EXPECT_EQ(x.from, udp_target(*e)) << "the answer names its source";
    }
  }
  conn->close();
  EXPECT_EQ(server().process->log().find("dropped"), std::string::npos) << server().process->log();
}

TEST_P(Ss2022Udp, ManyPacketsInOneSessionAndTwoSessionsAtOnce) {
  auto out = node(GetParam().key);
  ASSERT_TRUE(out);
  auto a = listen(*out, udp_target(*echo_));
  auto b = listen(*out, udp_target(*echo_));
  ASSERT_TRUE(a && b);
  // Packet ids keep counting up in each session, and the sessions (each its
  // own session id) do not disturb each other.
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    for (PacketConn* conn : {a.get(), b.get()}) {
      auto x = echo(*conn, udp_target(*echo_), test::random_bytes(100 + i + (conn == a.get() ? 0 : 1000)));
      ASSERT_FALSE(x.error) << x.error.message() << "\n" << server().process->log();
    }
  }
  a->close();
  b->close();
  EXPECT_EQ(server().process->log().find("dropped"), std::string::npos) << server().process->log();
}

TEST_P(Ss2022Udp, WrongKeyIsDroppedByTheServer) {
  auto out = node(GetParam().wrong);
  ASSERT_TRUE(out);
  auto conn = listen(*out, udp_target(*echo_));
  ASSERT_TRUE(conn);
  auto x = test::run<test::UdpEcho>(io_, test::udp_echo(*conn, udp_target(*echo_), {1, 2, 3}, std::chrono::seconds(3)));
  EXPECT_EQ(x.error, make_error(Errc::timed_out));
  EXPECT_EQ(x.other_answers, 0u);
  EXPECT_TRUE(test::devnet::log_shows(*server().process, "UDP packet dropped")) << server().process->log();
  EXPECT_TRUE(server().process->running());
}

TEST_P(Ss2022Udp, DatagramsThroughTheEnginesSocksAssociation) {
  json node = {{"type", "shadowsocks"},       {"tag", "node"},
               {"server", "127.0.0.1"},       {"server_port", server().port},
               {"method", GetParam().method}, {"password", GetParam().key}};
  json doc = {{"log", {{"level", "warn"}}},
              {"inbounds", {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}}},
              {"outbounds", {node}},
              {"route", {{"final", "node"}}}};
  auto made = Instance::create(doc);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  auto instance = std::move(*made);
  ASSERT_TRUE(instance->start().has_value());
  auto proxy_port = instance->inbound_port("in");
  ASSERT_TRUE(proxy_port.has_value());

  // A blocking SOCKS5 client: no authentication, UDP ASSOCIATE.
  asio::io_context io;
  tcp::socket control(io);
  error_code ec;
  control.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), *proxy_port), ec);
  ASSERT_FALSE(ec) << ec.message();
  timeval control_wait{20, 0};
  ::setsockopt(control.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &control_wait, sizeof control_wait);
  std::string reply(2, '\0');
  asio::write(control, asio::buffer(std::string("\x05\x01\x00", 3)), ec);
  if (!ec) asio::read(control, asio::buffer(reply), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(reply, std::string("\x05\x00", 2));
  std::string answer(10, '\0');
  asio::write(control, asio::buffer(std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10)), ec);
  if (!ec) asio::read(control, asio::buffer(answer), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(answer[1], 0) << "UDP ASSOCIATE refused";
  udp::endpoint relay(
      asio::ip::make_address("127.0.0.1"),
      static_cast<std::uint16_t>(static_cast<unsigned char>(answer[8]) << 8 | static_cast<unsigned char>(answer[9])));
  udp::socket sock(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  timeval short_wait{0, 500'000};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &short_wait, sizeof short_wait);

  for (const EchoServer* e : {echo_, other_echo_}) {
    SCOPED_TRACE("port " + std::to_string(e->udp_port()));
    std::string header("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
    header += static_cast<char>(e->udp_port() >> 8);
    header += static_cast<char>(e->udp_port() & 0xff);
    auto bytes = test::random_bytes(700 + e->udp_port() % 100);
    std::string payload(bytes.begin(), bytes.end());
    std::string got;
    std::vector<char> buf(70'000);
    // Sent again every half second until its echo comes back (UDP may lose
    // a datagram), within a minute.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.empty() && std::chrono::steady_clock::now() < deadline) {
      sock.send_to(asio::buffer(header + payload), relay, 0, ec);
      for (;;) {
        ssize_t n = ::recv(sock.native_handle(), buf.data(), buf.size(), 0);
        if (n < 0) break;
        std::string datagram(buf.data(), static_cast<std::size_t>(n));
        if (datagram.size() >= 10 && datagram.substr(10) == payload) {
          got = datagram;
          break;
        }
      }
    }
    ASSERT_FALSE(got.empty()) << "no echo within 60 s\n" << server().process->log();
    EXPECT_EQ(got.substr(0, 10), header) << "the answer names its source";
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, Ss2022Udp, ::testing::ValuesIn(kUdpMethodCases), [](const auto& info) {
  std::string name = info.param.method;
  for (auto& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

}  // namespace ss2022_udp_devnet
}  // namespace tavik::engine
