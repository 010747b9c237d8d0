// Shadowsocks 2022 through ShadowTLS v3 against the devnet server (shadowtls_server.py).
#include <sys/socket.h>
#include <fstream>
#include <algorithm>
#include <mutex>
#include <thread>

#include "engine/io/dialer.h"
#include "engine/proto/shadowtls_frames.h"
#include "engine/transport/tls.h"

#include "devnet_suite.h"

namespace tavik::engine {
namespace {

using nlohmann::json;
using namespace test::devnet;

constexpr const char* kStlsMethod = "2022-blake3-aes-128-gcm";
constexpr const char* kStlsPsk = "AAECAwQFBgcICQoLDA0ODw==";
constexpr const char* kStlsPassword = "devnet-stls-password";
constexpr const char* kCoverName = "cover.example";

// An OutboundSet over the two outbounds of one node, so that "detour" resolves.
class StlsNode final : public OutboundSet {
 public:
  std::unique_ptr<Outbound> carrier, node;
  Outbound* find(std::string_view tag) const override {
    if (carrier && tag == carrier->tag()) return carrier.get();
    if (node && tag == node->tag()) return node.get();
    return nullptr;
  }
};

// A man in the middle for one connection at a time: relays between the
// client and the ShadowTLS server on its own thread, flips the last bit of
// the n-th application-data record the server sends, and keeps what the
// client sends from then on.
class FlippingRelay {
 public:
  FlippingRelay(std::uint16_t upstream, int flip_record)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        upstream_(upstream),
        port_(acceptor_.local_endpoint().port()),
        flip_record_(flip_record) {
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FlippingRelay() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::uint8_t> after_flip() {
    std::lock_guard lock(mutex_);
    return after_flip_;
  }

 private:
  awaitable<void> serve() {
    auto [ec, client] = co_await acceptor_.async_accept(use_nothrow);
    if (ec) co_return;
    tcp::socket server(io_);
    auto [cec] =
        co_await server.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstream_), use_nothrow);
    if (cec) co_return;
    using namespace asio::experimental::awaitable_operators;
    co_await (from_client(client, server) && from_server(server, client));
  }

  awaitable<void> from_client(tcp::socket& from, tcp::socket& to) {
    std::array<std::uint8_t, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_nothrow);
      if (ec) break;
      {
        std::lock_guard lock(mutex_);
        if (flipped_) after_flip_.insert(after_flip_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      }
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), use_nothrow);
      if (wec) break;
    }
    error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Passes whole records only, so that the one to alter can be found.
  awaitable<void> from_server(tcp::socket& from, tcp::socket& to) {
    std::vector<std::uint8_t> pending;
    std::array<std::uint8_t, 16384> buf;
    int records = 0;
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_nothrow);
      if (ec) break;
      pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      std::size_t whole = 0;
      while (pending.size() - whole >= 5) {
        std::size_t len = std::size_t{pending[whole + 3]} << 8 | pending[whole + 4];
        if (pending.size() - whole < 5 + len) break;
        if (pending[whole] == 23 && ++records == flip_record_) {
          pending[whole + 4 + len] ^= 1;
          std::lock_guard lock(mutex_);
          flipped_ = true;
        }
        whole += 5 + len;
      }
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(pending.data(), whole), use_nothrow);
      if (wec) break;
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole));
    }
    error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t upstream_;
  std::uint16_t port_;
  int flip_record_;
  std::mutex mutex_;
  bool flipped_ = false;
  std::vector<std::uint8_t> after_flip_;
  std::thread thread_;
};

class ShadowTls : public DevnetSuite {
 protected:
  static void SetUpTestSuite() {
    SetUpShared();
    ASSERT_TRUE(test::make_certificate(dir_->path(), kCoverName).has_value());
    {
      std::ofstream(dir_->file("stls.pw")) << kStlsPassword << "\n";
      std::ofstream(dir_->file("stls.psk")) << kStlsPsk << "\n";
    }
    cover_ = new Server(start_server(
        {kPython, devnet_script("cover_site.py"), "--cert", dir_->file("cert.pem"), "--key", dir_->file("key.pem")},
        dir_->file("cover.log")));
    if (cover_->port == 0) return;
    server_ = new Server(start_server(
        {kPython, devnet_script("shadowtls_server.py"), "--handshake", "127.0.0.1:" + std::to_string(cover_->port),
         "--password-file", dir_->file("stls.pw"), "--method", kStlsMethod, "--key-file", dir_->file("stls.psk")},
        dir_->file("shadowtls.log")));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete cover_;
    cover_ = nullptr;
    TearDownShared();
  }

  void SetUp() override {
    ASSERT_NE(cover_->port, 0) << "cover_site.py did not start:\n" << cover_->process->log();
    ASSERT_TRUE(server_ && server_->port != 0) << "shadowtls_server.py did not start";
  }

  // The node's two outbounds as the engine configuration writes them.
  StlsNode node(const std::string& password, const std::string& fingerprint = "chrome", std::uint16_t port = 0) {
    json tls = {{"enabled", true},
                {"server_name", kCoverName},
                {"certificate", {test::read_text(dir_->file("cert.pem"))}},
                {"utls", {{"enabled", true}, {"fingerprint", fingerprint}}}};
    StlsNode n;
    n.carrier = build({{"type", "shadowtls"},
                       {"tag", "node-0-stls"},
                       {"server", "127.0.0.1"},
                       {"server_port", port ? port : server_->port},
                       {"version", 3},
                       {"password", password},
                       {"tls", tls}});
    n.node = build({{"type", "shadowsocks"},
                    {"tag", "node-0"},
                    {"method", kStlsMethod},
                    {"password", kStlsPsk},
                    {"detour", "node-0-stls"}});
    if (n.node) {
      EXPECT_TRUE(n.node->link(n).has_value());
    }
    return n;
  }

  static Server* cover_;
  static Server* server_;
};

Server* ShadowTls::cover_ = nullptr;
Server* ShadowTls::server_ = nullptr;

TEST_F(ShadowTls, CarriesSmallAndLargePayloadsBothWays) {
  for (const char* fingerprint : {"chrome", "firefox"}) {
    SCOPED_TRACE(fingerprint);
    auto n = node(kStlsPassword, fingerprint);
    ASSERT_TRUE(n.carrier && n.node);
    expect_echo(*n.node);
  }
}

// ShadowTLS's handshake goes to the cover site (which issues tickets) and
// keys on the server random: no connection offers a ticket.
TEST_F(ShadowTls, NeverOffersASessionTicket) {
  HelloRecorder recorder(server_->port);
  auto n = node(kStlsPassword, "chrome", recorder.port());
  ASSERT_TRUE(n.carrier && n.node);
  for (int i = 0; i < 3; ++i) echo_once(*n.node);
  auto hellos = recorder.hellos();
  ASSERT_EQ(hellos.size(), 3u);
  for (const auto& h : hellos) EXPECT_EQ(hello_offers_ticket(h), std::optional<bool>(false));
}

TEST_F(ShadowTls, SeveralConnectionsAtOnce) {
  auto n = node(kStlsPassword);
  ASSERT_TRUE(n.carrier && n.node);
  std::vector<std::vector<std::uint8_t>> payloads;
  for (std::size_t size : {9u, 100'000u, 1'000'000u}) payloads.push_back(test::random_bytes(size));
  auto results = test::run<std::vector<test::Exchange>>(io_, [&]() -> awaitable<std::vector<test::Exchange>> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b, c] = co_await (test::exchange(*n.node, echo_target(), payloads[0], payloads[0].size()) &&
                               test::exchange(*n.node, echo_target(), payloads[1], payloads[1].size()) &&
                               test::exchange(*n.node, echo_target(), payloads[2], payloads[2].size()));
    co_return std::vector<test::Exchange>{std::move(a), std::move(b), std::move(c)};
  });
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    ASSERT_TRUE(results[i].dialed) << results[i].dial_error.message();
    EXPECT_FALSE(results[i].read_error) << results[i].read_error.message();
    EXPECT_TRUE(results[i].received == payloads[i]);
  }
}

TEST_F(ShadowTls, WrongPasswordFailsTheDialClearly) {
  auto n = node("not-the-password");
  ASSERT_TRUE(n.carrier && n.node);
  auto x = test::run<test::Exchange>(io_, test::exchange(*n.node, echo_target(), {1, 2, 3}, 3));
  ASSERT_FALSE(x.dialed) << "a stranger's cover handshake must not carry data";
  EXPECT_NE(x.dial_error.message().find("shadowtls: server did not authenticate"), std::string::npos)
      << x.dial_error.message();
  EXPECT_EQ(x.dial_error.message().find("not-the-password"), std::string::npos) << "no secret in errors";
  // The server still serves the right password afterwards.
  auto good = node(kStlsPassword);
  ASSERT_TRUE(good.node);
  auto payload = test::random_bytes(1500);
  auto y = test::run<test::Exchange>(io_, test::exchange(*good.node, echo_target(), payload, payload.size()));
  ASSERT_TRUE(y.dialed) << y.dial_error.message();
  EXPECT_TRUE(y.received == payload);
}

TEST_F(ShadowTls, AlteredServerFrameEndsTheConnectionWithAnAlert) {
  // Records 1-4 are the cover handshake; a later one is a data frame.
  FlippingRelay relay(server_->port, 12);
  auto n = node(kStlsPassword, "chrome", relay.port());
  ASSERT_TRUE(n.carrier && n.node);
  auto payload = test::random_bytes(std::size_t{1} << 20);
  auto x = test::run<test::Exchange>(
      io_, test::exchange(*n.node, echo_target(), payload, payload.size(), std::chrono::seconds(60)));
  ASSERT_TRUE(x.dialed) << x.dial_error.message();
  EXPECT_EQ(x.read_error, make_error(Errc::protocol)) << x.read_error.message();
  ASSERT_LT(x.received.size(), payload.size());
  EXPECT_TRUE(std::equal(x.received.begin(), x.received.end(), payload.begin())) << "only checked data is delivered";
  const auto& alert = shadowtls::kBadRecordMacAlert;
  // The relay's thread may still be reading it: wait for it, up to a minute.
  std::vector<std::uint8_t> sent;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    sent = relay.after_flip();
    if (std::search(sent.begin(), sent.end(), alert.begin(), alert.end()) != sent.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(std::search(sent.begin(), sent.end(), alert.begin(), alert.end()), sent.end())
      << "bad_record_mac must follow the altered frame";
}

TEST_F(ShadowTls, PlainTlsServerIsNotTakenForShadowTls) {
  // The cover site itself speaks TLS 1.3 with the right certificate, but
  // carries no HMACs: the dial must fail, not fall back to plain TLS.
  StlsNode n;
  json tls = {
      {"enabled", true}, {"server_name", kCoverName}, {"certificate", {test::read_text(dir_->file("cert.pem"))}}};
  n.carrier = build({{"type", "shadowtls"},
                     {"tag", "node-0-stls"},
                     {"server", "127.0.0.1"},
                     {"server_port", cover_->port},
                     {"version", 3},
                     {"password", kStlsPassword},
                     {"tls", tls}});
  ASSERT_TRUE(n.carrier);
  auto x = test::run<test::Exchange>(io_, test::exchange(*n.carrier, echo_target(), {1, 2, 3}, 3));
  ASSERT_FALSE(x.dialed);
  EXPECT_EQ(x.dial_error.message().rfind("shadowtls: ", 0), 0u) << x.dial_error.message();
}

}  // namespace
}  // namespace tavik::engine
