// Outbounds against the devnet's own Python servers (tools/devnet), which
// share no code with the engine: VLESS over gRPC, Shadowsocks 2022,
// Shadowsocks over ShadowTLS, AnyTLS, trojan and VLESS through our own TLS client
// ("utls"), VLESS over REALITY with a cover site, and VLESS with the Vision
// flow. Each outbound is dialled to a loopback echo destination. UDP goes end
// to end: a SOCKS5 UDP ASSOCIATE of the engine's mixed inbound, through the
// trojan, VLESS and Shadowsocks outbounds, to UDP echo destinations.
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <cctype>
#include <fstream>
#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/clock.h"
#include "engine/core/config_object.h"
#include "engine/io/dialer.h"
#include "engine/outbound/anytls_session.h"
#include "engine/outbound/vless_vision.h"
#include "engine/proto/shadowtls_frames.h"
#include "engine/tls13/errors.h"
#include "engine/transport/reality.h"
#include "engine/transport/tls.h"
#include "engine/core/instance.h"
#include "loopback.h"
#include "support/temp_dir.h"

namespace tavik::engine {
namespace {

using nlohmann::json;
using test::EchoServer;
using test::ServerProcess;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kUuid = "0b1c6f4e-7c3a-4a51-9d7e-2f1f0f7a9c11";
constexpr const char* kOtherUuid = "5d2e9a31-0c4b-4f7e-8a16-3b9c7d0e4f21";
constexpr const char* kService = "devnet.Tunnel";

std::string devnet_script(const std::string& name) { return std::string(TAVIK_SOURCE_DIR) + "/tools/devnet/" + name; }

// Waits for the server's "listening 127.0.0.1:<port>" line; 0 when it never
// comes within a minute (generous for a loaded machine) or the server exits.
std::uint16_t wait_listening(const ServerProcess& p) {
  const std::string prefix = "listening 127.0.0.1:";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string log = p.log();
    auto at = log.find(prefix);
    if (at != std::string::npos) {
      auto end = log.find('\n', at);
      if (end != std::string::npos) return static_cast<std::uint16_t>(std::stoi(log.substr(at + prefix.size())));
    }
    if (!p.running()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

// Whether the server's log shows `text` within 30 s (a refusal may be logged
// only once our side has closed).
bool log_shows(const ServerProcess& p, const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (p.log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Whether `text` appears at least `times` times in the server's log within 30 s.
bool log_shows_times(const ServerProcess& p, const std::string& text, std::size_t times) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string log = p.log();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    if (n >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct Server {
  std::unique_ptr<ServerProcess> process;
  std::uint16_t port = 0;
};

Server start_server(std::vector<std::string> argv, const std::string& log_path) {
  Server s;
  s.process = std::make_unique<ServerProcess>(std::move(argv), log_path);
  s.port = wait_listening(*s.process);
  return s;
}

// Shared by the suites: one echo destination and one scratch folder.
class DevnetSuite : public ::testing::Test {
 protected:
  static void SetUpShared() {
    dir_ = new testing::TempDir();
    echo_ = new EchoServer();
  }
  static void TearDownShared() {
    delete echo_;
    echo_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  Target echo_target() const { return Target::from_host("127.0.0.1", echo_->port()); }

  std::unique_ptr<Outbound> build(const json& j) {
    auto out = test::build_outbound(j, io_.get_executor());
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
    return out ? std::move(*out) : nullptr;
  }

  // Small and large payloads, each echoed back intact.
  void expect_echo(Outbound& out) {
    for (std::size_t size : {std::size_t{1}, std::size_t{1500}, std::size_t{8} << 20}) {
      SCOPED_TRACE("payload " + std::to_string(size));
      auto payload = test::random_bytes(size);
      auto x = test::run<test::Exchange>(
          io_, test::exchange(out, echo_target(), payload, payload.size(), std::chrono::seconds(120)));
      ASSERT_TRUE(x.dialed) << x.dial_error.message();
      EXPECT_FALSE(x.read_error) << x.read_error.message();
      ASSERT_EQ(x.received.size(), payload.size());
      EXPECT_TRUE(x.received == payload);
    }
  }

  // A refused credential: either the dial fails, or nothing comes back and the
  // stream ends (the server closes; a hang until the deadline is a fault).
  void expect_refused(Outbound& out) {
    auto x = test::run<test::Exchange>(io_, test::exchange(out, echo_target(), {1, 2, 3}, 3, std::chrono::seconds(15)));
    if (!x.dialed) return;
    EXPECT_TRUE(x.received.empty()) << x.received.size() << " bytes came back";
    EXPECT_TRUE(x.read_error) << "the stream must end for a refused credential";
    EXPECT_NE(x.read_error, make_error(Errc::timed_out)) << "the stream did not end within 15 s";
  }

  static testing::TempDir* dir_;
  static EchoServer* echo_;
  asio::io_context io_;
};

testing::TempDir* DevnetSuite::dir_ = nullptr;
EchoServer* DevnetSuite::echo_ = nullptr;

// ---- VLESS over gRPC against grpc_gun_server.py ----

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

// ---- Shadowsocks 2022 against ss2022_server.py ----

struct SsCase {
  const char* method;
  const char* key;    // base64 PSK the server holds
  const char* wrong;  // same length, another key
};

// 16-byte keys for aes-128-gcm, 32-byte keys otherwise.
const SsCase kSsCases[] = {
    {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==", "8PHy8/T19vf4+fr7/P3+/w=="},
    {"2022-blake3-aes-256-gcm",
     "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "IB8eHRwbGhkYFxYVFBMSERAPDg0MCwoJCAcGBQQDAgE="},
    {"2022-blake3-chacha20-poly1305",
     "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqo=", "VVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVU="},
};

class Ss2022 : public DevnetSuite, public ::testing::WithParamInterface<SsCase> {
 protected:
  static void SetUpTestSuite() {
    SetUpShared();
    servers_ = new std::map<std::string, Server>();
    for (const auto& c : kSsCases) {
      std::string key_file = dir_->file(std::string(c.method) + ".psk");
      {
        std::ofstream f(key_file);
        f << c.key << "\n";
      }
      (*servers_)[c.method] =
          start_server({kPython, devnet_script("ss2022_server.py"), "--method", c.method, "--key-file", key_file},
                       dir_->file(std::string(c.method) + ".log"));
    }
  }
  static void TearDownTestSuite() {
    delete servers_;  // SIGTERM to each
    servers_ = nullptr;
    TearDownShared();
  }

  const Server& server() const { return servers_->at(GetParam().method); }

  void SetUp() override {
    ASSERT_NE(server().port, 0) << "ss2022_server.py did not start:\n" << server().process->log();
  }

  json shadowsocks(const std::string& key) const {
    return {{"type", "shadowsocks"},       {"tag", "node-ss"}, {"server", "127.0.0.1"}, {"server_port", server().port},
            {"method", GetParam().method}, {"password", key}};
  }

  static std::map<std::string, Server>* servers_;
};

std::map<std::string, Server>* Ss2022::servers_ = nullptr;

TEST_P(Ss2022, CarriesSmallAndLargePayloadsBothWays) {
  auto out = build(shadowsocks(GetParam().key));
  ASSERT_TRUE(out);
  expect_echo(*out);
}

TEST_P(Ss2022, WrongKeyIsRefused) {
  auto out = build(shadowsocks(GetParam().wrong));
  ASSERT_TRUE(out);
  expect_refused(*out);
  EXPECT_TRUE(log_shows(*server().process, "refused")) << server().process->log();
  EXPECT_TRUE(server().process->running());
}

INSTANTIATE_TEST_SUITE_P(Methods, Ss2022, ::testing::ValuesIn(kSsCases), [](const auto& info) {
  std::string name = info.param.method;
  for (auto& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

// ---- Shadowsocks 2022 through ShadowTLS v3 (shadowtls_server.py) ----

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
// ---- UDP through the mixed inbound and each node ----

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

// ---- trojan and VLESS through our own TLS client ("utls") ----

// The fingerprints whose hellos the OpenSSL-based Python servers must accept.
const char* const kFingerprints[] = {"chrome", "firefox", "safari", "android", "randomized"};

class UtlsNodes : public DevnetSuite, public ::testing::WithParamInterface<const char*> {
 protected:
  static void SetUpTestSuite() {
    SetUpShared();
    ASSERT_TRUE(test::make_certificate(dir_->path(), "localhost").has_value());
    {
      std::ofstream f(dir_->file("trojan.pw"));
      f << "devnet trojan password\n";
    }
    trojan_ = new Server(start_server({kPython, devnet_script("trojan_server.py"), "--cert", dir_->file("cert.pem"),
                                       "--key", dir_->file("key.pem"), "--password-file", dir_->file("trojan.pw")},
                                      dir_->file("trojan.log")));
    vless_ = new Server(start_server({kPython, devnet_script("vless_server.py"), "--cert", dir_->file("cert.pem"),
                                      "--key", dir_->file("key.pem"), "--uuid", kUuid},
                                     dir_->file("vless.log")));
  }
  static void TearDownTestSuite() {
    delete trojan_;
    trojan_ = nullptr;
    delete vless_;
    vless_ = nullptr;
    TearDownShared();
  }
  void SetUp() override {
    ASSERT_NE(trojan_->port, 0) << "trojan_server.py did not start:\n" << trojan_->process->log();
    ASSERT_NE(vless_->port, 0) << "vless_server.py did not start:\n" << vless_->process->log();
  }

  // The application's TLS block A (trojan) or B (VLESS) with the pinned certificate.
  json tls(bool alpn) const {
    json t = {{"enabled", true},
              {"server_name", "localhost"},
              {"utls", {{"enabled", true}, {"fingerprint", GetParam()}}},
              {"certificate", {test::read_text(dir_->file("cert.pem"))}}};
    if (alpn) t["alpn"] = {"h2", "http/1.1"};
    return t;
  }
  json trojan(const std::string& password) const {
    return {{"type", "trojan"},     {"tag", "node-trojan"}, {"server", "127.0.0.1"}, {"server_port", trojan_->port},
            {"password", password}, {"tls", tls(true)}};
  }
  json vless(const std::string& uuid) const {
    return {{"type", "vless"}, {"tag", "node-vless"}, {"server", "127.0.0.1"}, {"server_port", vless_->port},
            {"uuid", uuid},    {"tls", tls(false)}};
  }

  static Server* trojan_;
  static Server* vless_;
};

Server* UtlsNodes::trojan_ = nullptr;
Server* UtlsNodes::vless_ = nullptr;

TEST_P(UtlsNodes, TrojanCarriesPayloadsBothWays) {
  auto out = build(trojan("devnet trojan password"));
  ASSERT_TRUE(out);
  expect_echo(*out);
}

TEST_P(UtlsNodes, VlessCarriesPayloadsBothWays) {
  auto out = build(vless(kUuid));
  ASSERT_TRUE(out);
  expect_echo(*out);
}

TEST_P(UtlsNodes, WrongCredentialsAreRefused) {
  auto bad_trojan = build(trojan("another password"));
  ASSERT_TRUE(bad_trojan);
  // trojan answers a stranger like a web server: bytes come back, but never ours.
  auto x = test::run<test::Exchange>(
      io_, test::exchange(*bad_trojan, echo_target(), {1, 2, 3}, 1'000'000, std::chrono::seconds(15)));
  ASSERT_TRUE(x.dialed) << x.dial_error.message();
  std::string answer(x.received.begin(), x.received.end());
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
  auto bad_vless = build(vless(kOtherUuid));
  ASSERT_TRUE(bad_vless);
  expect_refused(*bad_vless);
}

// Our close_notify reaches the target as a half close, its answer still comes
// back, and the server's close_notify ends our stream cleanly.
TEST_P(UtlsNodes, HalfClosePassesBothWays) {
  auto out = build(trojan("devnet trojan password"));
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
  EXPECT_EQ(got.second, "");
  EXPECT_TRUE(got.first == payload) << got.first.size() << " of " << payload.size() << " bytes";
}

// The pinned certificate is checked by our client too: another one fails the handshake.
TEST_P(UtlsNodes, CertificateIsVerified) {
  testing::TempDir other;
  ASSERT_TRUE(test::make_certificate(other.path(), "localhost").has_value());
  json j = trojan("devnet trojan password");
  j["tls"]["certificate"] = {test::read_text(other.file("cert.pem"))};
  auto out = build(j);
  ASSERT_TRUE(out);
  auto x = test::run<test::Exchange>(io_, test::exchange(*out, echo_target(), {1}, 1));
  ASSERT_FALSE(x.dialed);
  EXPECT_TRUE(x.dial_error.is(tls13::kBadCertificate)) << x.dial_error.message();
}

INSTANTIATE_TEST_SUITE_P(Fingerprints, UtlsNodes, ::testing::ValuesIn(kFingerprints),
                         [](const auto& info) { return std::string(info.param); });

// ---- VLESS over REALITY against reality_server.py, with cover_site.py ----

constexpr const char* kRealityCover = "www.cover.test";
constexpr const char* kShortId = "0123abcd";

std::string base64url(const std::uint8_t* data, std::size_t n) {
  std::string t = base::base64_encode(std::span<const std::uint8_t>(data, n));
  while (!t.empty() && t.back() == '=') t.pop_back();
  for (char& c : t) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return t;
}

// A fresh X25519 key pair: private and public key in base64url.
std::pair<std::string, std::string> x25519_pair() {
  auto priv = test::random_bytes(32);
  priv[0] ^= static_cast<std::uint8_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  std::uint8_t pub[32];
  std::size_t len = sizeof pub;
  EVP_PKEY_get_raw_public_key(key, pub, &len);
  EVP_PKEY_free(key);
  return {base64url(priv.data(), priv.size()), base64url(pub, sizeof pub)};
}

class Reality : public DevnetSuite {
 protected:
  static void SetUpTestSuite() {
    SetUpShared();
    ASSERT_TRUE(test::make_certificate(dir_->path(), kRealityCover).has_value());
    cover_ = new Server(start_server(
        {kPython, devnet_script("cover_site.py"), "--cert", dir_->file("cert.pem"), "--key", dir_->file("key.pem")},
        dir_->file("cover.log")));
    auto [priv, pub] = x25519_pair();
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
  auto [other_priv, other_pub] = x25519_pair();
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

// ---- VLESS with the Vision flow against vision_server.py ----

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

// ---- AnyTLS against anytls_server.py ----

constexpr const char* kAnytlsPassword = "devnet anytls password";
// A scheme of our own for the second server: the client must take it up.
constexpr const char* kAnytlsScheme = "stop=4\n0=40-60\n1=200-300\n2=300-400,c,300-400\n3=20-30";

class Anytls : public DevnetSuite {
 protected:
  static void SetUpTestSuite() {
    SetUpShared();
    ASSERT_TRUE(test::make_certificate(dir_->path(), "localhost").has_value());
    {
      std::ofstream(dir_->file("anytls.pw")) << kAnytlsPassword << "\n";
      std::ofstream(dir_->file("anytls.scheme")) << kAnytlsScheme << "\n";
    }
    std::vector<std::string> argv = {kPython,           devnet_script("anytls_server.py"),
                                     "--cert",          dir_->file("cert.pem"),
                                     "--key",           dir_->file("key.pem"),
                                     "--password-file", dir_->file("anytls.pw")};
    server_ = new Server(start_server(argv, dir_->file("anytls.log")));
    argv.insert(argv.end(), {"--padding-scheme", dir_->file("anytls.scheme"), "--log-records", "6"});
    scheme_server_ = new Server(start_server(argv, dir_->file("anytls-scheme.log")));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete scheme_server_;
    scheme_server_ = nullptr;
    TearDownShared();
  }

  void SetUp() override {
    ASSERT_NE(server_->port, 0) << "anytls_server.py did not start:\n" << server_->process->log();
    ASSERT_NE(scheme_server_->port, 0) << "anytls_server.py did not start:\n" << scheme_server_->process->log();
  }

  json anytls_outbound(const std::string& password, std::uint16_t port) const {
    json tls = {
        {"enabled", true}, {"server_name", "localhost"}, {"certificate", {test::read_text(dir_->file("cert.pem"))}}};
    return {{"type", "anytls"},    {"tag", "node-anytls"}, {"server", "127.0.0.1"},
            {"server_port", port}, {"password", password}, {"tls", tls}};
  }

  // Sessions made by hand, to look at them: TCP, TLS, then the session on top.
  anytls::SessionPool::Connect connector(std::uint16_t port, anytls::SessionConfig config) {
    auto tls = TlsClient::create(
        {.enabled = true, .server_name = "localhost", .certificate = {test::read_text(dir_->file("cert.pem"))}});
    EXPECT_TRUE(tls.has_value());
    std::shared_ptr<TlsClient> client = tls ? *tls : nullptr;
    auto ex = io_.get_executor();
    return [client, config, port, ex](std::uint64_t seq) -> awaitable<base::Result<std::shared_ptr<anytls::Session>>> {
      tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
      DialOptions options;
      auto sock = co_await connect_tcp(ex, ep, options);
      if (!sock) co_return base::fail(sock.error());
      auto secured = co_await client->handshake(std::make_unique<TcpStream>(std::move(*sock)));
      if (!secured) co_return base::fail(secured.error());
      co_return anytls::Session::start(std::move(*secured), config, seq);
    };
  }

  anytls::SessionConfig session_config(const std::string& password) {
    anytls::SessionConfig c;
    c.password_hash = anytls::password_hash(password);
    c.clock = &clock_;
    return c;
  }

  static Server* server_;
  static Server* scheme_server_;
  base::ManualClock clock_;
};

Server* Anytls::server_ = nullptr;
Server* Anytls::scheme_server_ = nullptr;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Sends `payload` on `stream` while reading the echo back; the stream is closed after.
awaitable<test::Exchange> anytls_echo(std::unique_ptr<Stream> stream, std::vector<std::uint8_t> payload) {
  using namespace asio::experimental::awaitable_operators;
  test::Exchange x;
  x.dialed = true;
  auto writer = [&]() -> awaitable<void> {
    for (std::size_t at = 0, step = 1000; at < payload.size(); at += step, step = step * 3 + 1) {
      error_code ec = co_await stream->write(asio::buffer(payload.data() + at, std::min(step, payload.size() - at)));
      if (ec) co_return;
    }
  };
  auto reader = [&]() -> awaitable<void> {
    std::vector<std::uint8_t> buf(20000);
    while (x.received.size() < payload.size()) {
      auto r = co_await stream->read_some(asio::buffer(buf));
      if (r.error) {
        x.read_error = r.error;
        co_return;
      }
      x.received.insert(x.received.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.size));
    }
  };
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, std::chrono::seconds(120));
  auto result = co_await ((writer() && reader()) || deadline.async_wait(use_nothrow));
  if (result.index() == 1) x.read_error = make_error(Errc::timed_out);
  stream->close();
  co_return x;
}

TEST_F(Anytls, CarriesSmallAndLargePayloadsBothWays) {
  auto sessions = [] { return count_of(server_->process->log(), "session: client"); };
  std::size_t before = sessions();
  auto out = build(anytls_outbound(kAnytlsPassword, server_->port));
  ASSERT_TRUE(out);
  out->start();  // the idle check's timer
  expect_echo(*out);
  out->close();
  // Nothing is left on the context: no session's reader or writer, no timer, no socket.
  io_.restart();
  io_.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(io_.stopped()) << "work outlived close()";
  // One after the other, the three transfers shared one session.
  EXPECT_TRUE(log_shows(*server_->process, "session: client")) << server_->process->log();
  EXPECT_EQ(sessions(), before + 1) << server_->process->log();
  EXPECT_EQ(server_->process->log().find("alert"), std::string::npos) << server_->process->log();
}

TEST_F(Anytls, SeveralConcurrentStreamsOverOneSession) {
  anytls::SessionPool pool({}, connector(server_->port, session_config(kAnytlsPassword)), clock_);
  std::vector<std::vector<std::uint8_t>> payloads;
  for (std::size_t n : {5u, 70'000u, 3'000'000u, 12'000'000u}) payloads.push_back(test::random_bytes(n));
  auto results = test::run<std::vector<test::Exchange>>(io_, [&]() -> awaitable<std::vector<test::Exchange>> {
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await pool.open_stream(echo_target());
    if (!first) co_return std::vector<test::Exchange>{};
    auto session = pool.sessions().front();
    std::vector<std::unique_ptr<Stream>> streams;
    streams.push_back(std::move(*first));
    for (int i = 1; i < 4; ++i) {
      auto s = session->open_stream(echo_target());
      if (!s) co_return std::vector<test::Exchange>{};
      streams.push_back(std::move(*s));
    }
    // Awaitables made first: GCC 12 garbles temporaries next to a co_await.
    auto e0 = anytls_echo(std::move(streams[0]), payloads[0]);
    auto e1 = anytls_echo(std::move(streams[1]), payloads[1]);
    auto e2 = anytls_echo(std::move(streams[2]), payloads[2]);
    auto e3 = anytls_echo(std::move(streams[3]), payloads[3]);
    auto all = co_await (std::move(e0) && std::move(e1) && std::move(e2) && std::move(e3));
    std::vector<test::Exchange> out;
    out.push_back(std::move(std::get<0>(all)));
    out.push_back(std::move(std::get<1>(all)));
    out.push_back(std::move(std::get<2>(all)));
    out.push_back(std::move(std::get<3>(all)));
    co_return out;
  });
  ASSERT_EQ(results.size(), payloads.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    EXPECT_FALSE(results[i].read_error) << results[i].read_error.message();
    EXPECT_TRUE(results[i].received == payloads[i]) << results[i].received.size() << " bytes";
  }
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.sessions().front()->peer_version(), 2);
  EXPECT_FALSE(pool.sessions().front()->error().has_value());
  pool.close();
}

// A closed stream leaves its session idle; the next stream reuses it. Idle
// sessions go after the idle time-out on the injected clock, except the
// newest `min_idle`.
TEST_F(Anytls, SessionReuseAndIdleCleanUp) {
  for (std::size_t min_idle : {0u, 1u}) {
    SCOPED_TRACE("min_idle " + std::to_string(min_idle));
    anytls::SessionPool pool({std::chrono::seconds(60), min_idle},
                             connector(server_->port, session_config(kAnytlsPassword)), clock_);
    auto payload = test::random_bytes(3000);
    std::vector<std::uint64_t> seqs;
    for (int round = 0; round < 3; ++round) {
      auto x = test::run<test::Exchange>(io_, [&]() -> awaitable<test::Exchange> {
        auto s = co_await pool.open_stream(echo_target());
        if (!s) co_return test::Exchange{s.error()};
        seqs.push_back(pool.sessions().back()->seq());
        auto x = co_await anytls_echo(std::move(*s), payload);
        co_return x;
      });
      ASSERT_TRUE(x.dialed) << x.dial_error.message();
      EXPECT_TRUE(x.received == payload);
      clock_.advance(std::chrono::seconds(10));
    }
    EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 1, 1}));
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool.idle_count(), 1u);
    auto session = pool.sessions().front();
    // Idle since the last stream closed, 10 s ago on the clock.
    pool.maintain(clock_.now() + std::chrono::seconds(49));
    EXPECT_EQ(pool.size(), 1u);
    pool.maintain(clock_.now() + std::chrono::seconds(50));
    EXPECT_EQ(pool.size(), min_idle);
    EXPECT_EQ(session->ended(), min_idle == 0);
    EXPECT_FALSE(session->error().has_value());
    pool.close();
    EXPECT_TRUE(session->ended());
  }
}

TEST_F(Anytls, WrongPasswordIsRefusedClearly) {
  anytls::SessionPool pool({}, connector(server_->port, session_config("not the password")), clock_);
  auto x = test::run<test::Exchange>(io_, [&]() -> awaitable<test::Exchange> {
    auto s = co_await pool.open_stream(echo_target());
    if (!s) co_return test::Exchange{s.error()};
    std::vector<std::uint8_t> payload = {1, 2, 3};
    auto x = co_await anytls_echo(std::move(*s), std::move(payload));
    co_return x;
  });
  ASSERT_TRUE(x.dialed) << x.dial_error.message();
  EXPECT_TRUE(x.received.empty());
  EXPECT_EQ(x.read_error, make_error(Errc::auth_failed)) << x.read_error.message();
  ASSERT_EQ(pool.sessions().size(), 1u);
  auto session = pool.sessions().front();
  ASSERT_TRUE(session->error().has_value());
  EXPECT_TRUE(session->error()->is(anytls::kRefused));
  EXPECT_EQ(session->error()->message(),
            "anytls: the server closed the connection without answering (wrong password?)");
  pool.close();

  // Through the outbound: the stream ends at once, and the server keeps serving.
  auto out = build(anytls_outbound("not the password", server_->port));
  ASSERT_TRUE(out);
  expect_refused(*out);
  EXPECT_TRUE(log_shows(*server_->process, "refused: wrong password")) << server_->process->log();
  auto good = build(anytls_outbound(kAnytlsPassword, server_->port));
  ASSERT_TRUE(good);
  auto payload = test::random_bytes(1500);
  auto ok = test::run<test::Exchange>(io_, test::exchange(*good, echo_target(), payload, payload.size()));
  ASSERT_TRUE(ok.dialed) << ok.dial_error.message();
  EXPECT_TRUE(ok.received == payload);
  EXPECT_TRUE(server_->process->running());
}

// A target the server cannot reach fails that stream with the server's
// reason; the session goes on carrying other streams.
TEST_F(Anytls, UnreachableTargetFailsOnlyItsStream) {
  anytls::SessionPool pool({}, connector(server_->port, session_config(kAnytlsPassword)), clock_);
  std::uint16_t closed_port = test::free_port();  // nothing listens there
  auto payload = test::random_bytes(2000);
  auto xs = test::run<std::vector<test::Exchange>>(io_, [&]() -> awaitable<std::vector<test::Exchange>> {
    std::vector<test::Exchange> out;
    auto refused = co_await pool.open_stream(Target::from_host("127.0.0.1", closed_port));
    if (!refused) co_return out;
    std::vector<std::uint8_t> hello = {1, 2, 3};
    auto first = co_await anytls_echo(std::move(*refused), std::move(hello));
    out.push_back(std::move(first));
    auto next = co_await pool.open_stream(echo_target());
    if (!next) co_return out;
    auto second = co_await anytls_echo(std::move(*next), payload);
    out.push_back(std::move(second));
    co_return out;
  });
  ASSERT_EQ(xs.size(), 2u);
  EXPECT_TRUE(xs[0].received.empty());
  EXPECT_EQ(xs[0].read_error, asio::error::connection_refused) << xs[0].read_error.message();
  EXPECT_FALSE(xs[1].read_error) << xs[1].read_error.message();
  EXPECT_TRUE(xs[1].received == payload);
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_FALSE(pool.sessions().front()->ended());
  pool.close();
}

// The record sizes of each "first client records (plaintext bytes): [a, b, ...]" log line.
std::vector<std::vector<int>> anytls_first_records(const std::string& log) {
  std::vector<std::vector<int>> out;
  const std::string marker = "first client records (plaintext bytes): [";
  for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    std::vector<int> sizes;
    std::size_t pos = at + marker.size();
    while (pos < log.size() && log[pos] != ']') {
      if (std::isdigit(static_cast<unsigned char>(log[pos]))) {
        std::size_t used = 0;
        sizes.push_back(std::stoi(log.substr(pos), &used));
        pos += used;
      } else {
        ++pos;
      }
    }
    out.push_back(std::move(sizes));
  }
  return out;
}

// The server's own scheme differs from the default: its first session
// announces the default, later sessions announce the server's scheme.
TEST_F(Anytls, TakesUpTheServersPaddingScheme) {
  auto config = session_config(kAnytlsPassword);
  anytls::SessionPool pool({}, connector(scheme_server_->port, config), clock_);
  auto payload = test::random_bytes(5000);
  auto xs = test::run<std::vector<test::Exchange>>(io_, [&]() -> awaitable<std::vector<test::Exchange>> {
    std::vector<test::Exchange> out;
    auto s = co_await pool.open_stream(echo_target());
    if (!s) co_return out;
    auto first = co_await anytls_echo(std::move(*s), payload);
    out.push_back(std::move(first));
    // Two streams at once: the second needs a session of its own.
    auto a = co_await pool.open_stream(echo_target());
    auto b = co_await pool.open_stream(echo_target());
    if (!a || !b) co_return out;
    auto second = co_await anytls_echo(std::move(*b), payload);
    out.push_back(std::move(second));
    auto third = co_await anytls_echo(std::move(*a), payload);
    out.push_back(std::move(third));
    co_return out;
  });
  ASSERT_EQ(xs.size(), 3u);
  for (const auto& x : xs) EXPECT_TRUE(x.received == payload);
  ASSERT_EQ(pool.size(), 2u);
  EXPECT_EQ(config.padding->scheme->text(), kAnytlsScheme);
  pool.close();
  // The server logs the plaintext sizes of each session's first records.
  ASSERT_TRUE(log_shows(*scheme_server_->process, "padding scheme matches")) << scheme_server_->process->log();
  std::string log = scheme_server_->process->log();
  auto update = log.find("padding scheme update sent");
  auto matches = log.find("padding scheme matches");
  ASSERT_NE(update, std::string::npos) << log;
  EXPECT_LT(update, matches) << log;
  auto records = anytls_first_records(log);
  ASSERT_EQ(records.size(), 2u) << log;
  // Default scheme: authentication 34 + 30 bytes, then 100..400.
  ASSERT_GE(records[0].size(), 2u) << log;
  EXPECT_EQ(records[0][0], 64);
  EXPECT_TRUE(records[0][1] >= 100 && records[0][1] <= 400) << log;
  // The server's scheme: 34 + 40..60, then 200..300.
  ASSERT_GE(records[1].size(), 2u) << log;
  EXPECT_TRUE(records[1][0] >= 74 && records[1][0] <= 94) << log;
  EXPECT_TRUE(records[1][1] >= 200 && records[1][1] <= 300) << log;
}

}  // namespace
}  // namespace tavik::engine
