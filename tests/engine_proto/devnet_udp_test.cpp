// UDP end to end: a SOCKS5 UDP ASSOCIATE of the engine's mixed inbound, through the trojan,
// VLESS and Shadowsocks outbounds, to UDP echo destinations behind the devnet servers.
#include <fstream>
#include <sys/socket.h>
#include <algorithm>
#include <map>
#include <thread>

#include "engine/core/instance.h"

#include "devnet_suite.h"

namespace tavik::engine {
namespace {

using nlohmann::json;
using namespace test::devnet;

// A running engine: one mixed inbound, everything routed to `node`.
struct UdpEngine {
  std::unique_ptr<Instance> instance;
  std::uint16_t port = 0;
  base::Error error;
  explicit UdpEngine(json node) {
    node["tag"] = "node";
    json doc = {{"log", {{"level", "warn"}}},
                {"inbounds", {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}}},
                {"outbounds", {node}},
                {"route", {{"final", "node"}}}};
    auto made = Instance::create(doc);
    if (!made) {
      error = made.error();
      return;
    }
    instance = std::move(*made);
    if (auto started = instance->start(); !started) {
      error = started.error();
      instance.reset();
      return;
    }
    port = *instance->inbound_port("in");
  }
};

// A blocking SOCKS5 client of one UDP association.
class UdpAssociation {
 public:
  explicit UdpAssociation(std::uint16_t proxy_port)
      : control_(io_), socket_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    error_code ec;
    control_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_port), ec);
    if (ec) return;
    timeval tv{10, 0};
    ::setsockopt(control_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply(2, '\0');
    asio::write(control_, asio::buffer(std::string("\x05\x01\x00", 3)), ec);
    if (!ec) asio::read(control_, asio::buffer(reply), ec);
    if (ec || reply != std::string("\x05\x00", 2)) return;
    asio::write(control_, asio::buffer(std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10)), ec);
    std::string answer(10, '\0');
    if (!ec) asio::read(control_, asio::buffer(answer), ec);
    if (ec || answer[1] != 0) return;
    relay_ = udp::endpoint(
        asio::ip::make_address("127.0.0.1"),
        static_cast<std::uint16_t>(static_cast<unsigned char>(answer[8]) << 8 | static_cast<unsigned char>(answer[9])));
    timeval short_wait{0, 500'000};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &short_wait, sizeof short_wait);
  }

  bool ready() const { return relay_.port() != 0; }

  // The SOCKS5 UDP header for 127.0.0.1:port.
  static std::string header(std::uint16_t port) {
    std::string h("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
    h += static_cast<char>(port >> 8);
    h += static_cast<char>(port & 0xff);
    return h;
  }

  void send_raw(const std::string& packet) {
    error_code ec;
    socket_.send_to(asio::buffer(packet), relay_, 0, ec);
  }

  // Sends `payload` to 127.0.0.1:port until its echo comes back (UDP may
  // lose a datagram; the first one also waits for the node's connection),
  // within 60 s. Returns the whole answer, header included; empty on time-out.
  std::string echo(std::uint16_t port, const std::string& payload) {
    std::string packet = header(port) + payload;
    std::vector<char> buf(70'000);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      send_raw(packet);
      for (;;) {
        // The system call itself, so SO_RCVTIMEO bounds the wait (Asio would poll again).
        ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), 0);
        if (n < 0) break;  // nothing within the short wait: send again
        std::string answer(buf.data(), static_cast<std::size_t>(n));
        if (answer.size() >= 10 && answer.substr(10) == payload) return answer;
        // An echo of an earlier resend: keep reading.
      }
    }
    return {};
  }

  // Whether the relay port refuses datagrams (its socket is closed), within 60 s.
  bool relay_closed() {
    udp::socket probe(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    timeval short_wait{0, 200'000};
    ::setsockopt(probe.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &short_wait, sizeof short_wait);
    error_code ec;
    probe.connect(relay_, ec);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      char b[16];
      std::string packet = header(9) + "x";
      ::send(probe.native_handle(), packet.data(), packet.size(), 0);
      if (::recv(probe.native_handle(), b, sizeof b, 0) < 0 && errno == ECONNREFUSED) return true;
    }
    return false;
  }

  void close_control() {
    error_code ec;
    control_.close(ec);
  }

 private:
  asio::io_context io_;
  tcp::socket control_;
  udp::socket socket_;
  udp::endpoint relay_;
};

// Shadowsocks with a classic AEAD method (the 2022 methods: in
// devnet_ss2022_udp_test.cpp).
enum class UdpNode { kTrojan, kVless, kShadowsocks };

class UdpThroughNodes : public DevnetSuite, public ::testing::WithParamInterface<UdpNode> {
 protected:
  static void SetUpTestSuite() {
    SetUpShared();
    ASSERT_TRUE(test::make_certificate(dir_->path(), "localhost").has_value());
    other_echo_ = new EchoServer();
    {
      std::ofstream f(dir_->file("ss.password"));
      f << "udp secret\n";
    }
    servers_ = new std::map<UdpNode, Server>();
    (*servers_)[UdpNode::kTrojan] =
        start_server({kPython, devnet_script("trojan_server.py"), "--cert", dir_->file("cert.pem"), "--key",
                      dir_->file("key.pem"), "--password", "udp secret"},
                     dir_->file("trojan-udp.log"));
    (*servers_)[UdpNode::kVless] =
        start_server({kPython, devnet_script("vless_server.py"), "--cert", dir_->file("cert.pem"), "--key",
                      dir_->file("key.pem"), "--uuid", kUuid},
                     dir_->file("vless-udp.log"));
    (*servers_)[UdpNode::kShadowsocks] =
        start_server({kPython, devnet_script("ss2022_server.py"), "--method", "aes-256-gcm", "--password-file",
                      dir_->file("ss.password"), "--udp"},
                     dir_->file("ss-udp.log"));
  }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
    delete other_echo_;
    other_echo_ = nullptr;
    TearDownShared();
  }

  const Server& server() const { return servers_->at(GetParam()); }

  void SetUp() override { ASSERT_NE(server().port, 0) << "the server did not start:\n" << server().process->log(); }

  json node() const {
    json tls = {
        {"enabled", true}, {"server_name", "localhost"}, {"certificate", {test::read_text(dir_->file("cert.pem"))}}};
    switch (GetParam()) {
      case UdpNode::kTrojan:
        return {{"type", "trojan"},
                {"server", "127.0.0.1"},
                {"server_port", server().port},
                {"password", "udp secret"},
                {"tls", tls}};
      case UdpNode::kVless:
        return {
            {"type", "vless"}, {"server", "127.0.0.1"}, {"server_port", server().port}, {"uuid", kUuid}, {"tls", tls}};
      case UdpNode::kShadowsocks:
        return {{"type", "shadowsocks"},
                {"server", "127.0.0.1"},
                {"server_port", server().port},
                {"method", "aes-256-gcm"},
                {"password", "udp secret"}};
    }
    return {};
  }

  static std::map<UdpNode, Server>* servers_;
  static EchoServer* other_echo_;
};

std::map<UdpNode, Server>* UdpThroughNodes::servers_ = nullptr;
EchoServer* UdpThroughNodes::other_echo_ = nullptr;

TEST_P(UdpThroughNodes, DatagramsToSeveralDestinationsComeBackFromEach) {
  UdpEngine engine(node());
  ASSERT_TRUE(engine.instance) << engine.error.message();
  UdpAssociation assoc(engine.port);
  ASSERT_TRUE(assoc.ready());
  // Two destinations in turn, so a node keeping one flow per destination
  // uses both, and payloads from one byte to a large datagram.
  const std::uint16_t ports[] = {echo_->udp_port(), other_echo_->udp_port()};
  for (std::size_t size : {std::size_t{1}, std::size_t{1200}, std::size_t{30'000}}) {
    for (std::uint16_t port : ports) {
      SCOPED_TRACE("port " + std::to_string(port) + ", payload " + std::to_string(size));
      auto bytes = test::random_bytes(size);
      std::string payload(bytes.begin(), bytes.end());
      std::string answer = assoc.echo(port, payload);
      ASSERT_FALSE(answer.empty()) << "no echo within 60 s\n" << server().process->log();
      EXPECT_EQ(answer.substr(0, 10), UdpAssociation::header(port)) << "the answer names its source";
    }
  }
  EXPECT_EQ(server().process->log().find("dropped"), std::string::npos) << server().process->log();
}

TEST_P(UdpThroughNodes, BadDatagramsAreDroppedAndTheControlConnectionEndsTheAssociation) {
  UdpEngine engine(node());
  ASSERT_TRUE(engine.instance) << engine.error.message();
  UdpAssociation assoc(engine.port);
  ASSERT_TRUE(assoc.ready());
  ASSERT_FALSE(assoc.echo(echo_->udp_port(), "before").empty());
  // Cut short, an unknown address type, a fragment: each dropped, none ends the association.
  assoc.send_raw(std::string("\x00\x00\x00\x01\x7f\x00", 6));
  assoc.send_raw(std::string("\x00\x00\x00\x09\x7f\x00\x00\x01\x00\x07x", 11));
  assoc.send_raw(std::string("\x00\x00\x01", 3) + UdpAssociation::header(echo_->udp_port()).substr(3) + "frag");
  ASSERT_FALSE(assoc.echo(echo_->udp_port(), "after").empty());
  EXPECT_TRUE(server().process->running());

  assoc.close_control();
  EXPECT_TRUE(assoc.relay_closed()) << "the relay socket outlived its control connection";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (engine.instance->connection_count() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(engine.instance->connection_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Nodes, UdpThroughNodes,
                         ::testing::Values(UdpNode::kTrojan, UdpNode::kVless, UdpNode::kShadowsocks),
                         [](const auto& info) {
                           switch (info.param) {
                             case UdpNode::kTrojan:
                               return std::string("trojan");
                             case UdpNode::kVless:
                               return std::string("vless");
                             case UdpNode::kShadowsocks:
                               return std::string("shadowsocks_aes_256_gcm");
                           }
                           return std::string("unknown");
                         });

}  // namespace
}  // namespace tavik::engine
