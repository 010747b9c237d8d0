#pragma once
// What the tests against the devnet's Python servers (tools/devnet) share:
// starting a server and reading its log, and a fixture with one echo
// destination and one scratch folder per suite. The servers share no code with
// the engine.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "engine/tls13/messages.h"
#include "loopback.h"
#include "support/temp_dir.h"

namespace tavik::engine::test::devnet {

using nlohmann::json;
using test::EchoServer;
using test::ServerProcess;

inline constexpr const char* kPython = "/usr/bin/python3";
inline constexpr const char* kUuid = "0b1c6f4e-7c3a-4a51-9d7e-2f1f0f7a9c11";
inline constexpr const char* kOtherUuid = "5d2e9a31-0c4b-4f7e-8a16-3b9c7d0e4f21";
inline constexpr const char* kService = "devnet.Tunnel";
// The fingerprints whose hellos the OpenSSL-based Python servers must accept.
inline constexpr const char* kFingerprints[] = {"chrome", "firefox", "safari", "android", "randomized"};

inline std::string devnet_script(const std::string& name) {
  return std::string(TAVIK_SOURCE_DIR) + "/tools/devnet/" + name;
}

// A TCP relay on loopback in front of a server that keeps the first bytes
// each client sent (its ClientHello), so a test can read what went out.
class HelloRecorder {
 public:
  explicit HelloRecorder(std::uint16_t target)
      : target_(target), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HelloRecorder() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The first bytes of every connection so far, in order of arrival.
  std::vector<std::vector<std::uint8_t>> hellos() const {
    std::lock_guard lock(mutex_);
    return hellos_;
  }

 private:
  awaitable<void> accept() {
    for (;;) {
      auto [ec, client] = co_await acceptor_.async_accept(use_nothrow);
      if (ec) co_return;
      asio::co_spawn(io_, relay(std::make_shared<tcp::socket>(std::move(client))), asio::detached);
    }
  }
  awaitable<void> relay(std::shared_ptr<tcp::socket> client) {
    auto server = std::make_shared<tcp::socket>(io_);
    auto [cec] =
        co_await server->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_), use_nothrow);
    if (cec) co_return;
    std::size_t slot = 0;
    {
      std::lock_guard lock(mutex_);
      slot = hellos_.size();
      hellos_.emplace_back();
    }
    asio::co_spawn(io_, pipe(server, client, SIZE_MAX), asio::detached);
    co_await pipe(client, server, slot);
  }
  // Copies `from` to `to`; the first 8 KiB go to hellos_[slot] as well (SIZE_MAX: none).
  awaitable<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to, std::size_t slot) {
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), use_nothrow);
      if (ec) break;
      if (slot != SIZE_MAX) {
        std::lock_guard lock(mutex_);
        auto& h = hellos_[slot];
        h.insert(h.end(), buf.begin(),
                 buf.begin() + static_cast<std::ptrdiff_t>(
                                   std::min<std::size_t>(n, 8192 - std::min<std::size_t>(h.size(), 8192))));
      }
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), use_nothrow);
      if (wec) break;
    }
    error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  std::uint16_t target_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> hellos_;
  std::thread thread_;
};

// Whether the ClientHello at the start of `flight` carries pre_shared_key;
// nullopt when no ClientHello can be read there.
inline std::optional<bool> hello_offers_ticket(const std::vector<std::uint8_t>& flight) {
  if (flight.size() < 9 || flight[0] != 22 || flight[5] != 1) return std::nullopt;
  std::size_t len = std::size_t{flight[6]} << 16 | std::size_t{flight[7]} << 8 | flight[8];
  if (flight.size() < 9 + len) return std::nullopt;
  auto hello = tls13::parse_client_hello(tls13::ByteView(flight).subspan(9, len));
  if (!hello) return std::nullopt;
  return std::any_of(hello->extensions.begin(), hello->extensions.end(),
                     [](const tls13::Extension& e) { return e.type == tls13::ext::kPreSharedKey; });
}

// A fresh X25519 key pair for a REALITY node: private and public key in
// base64url without padding.
inline std::pair<std::string, std::string> reality_key_pair() {
  auto url = [](std::span<const std::uint8_t> data) {
    std::string t = base::base64_encode(data);
    while (!t.empty() && t.back() == '=') t.pop_back();
    for (char& c : t) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
    return t;
  };
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  std::uint8_t priv[32], pub[32];
  std::size_t priv_len = sizeof priv, pub_len = sizeof pub;
  EVP_PKEY_get_raw_private_key(key, priv, &priv_len);
  EVP_PKEY_get_raw_public_key(key, pub, &pub_len);
  EVP_PKEY_free(key);
  return {url(priv), url(pub)};
}

// Waits for the server's "listening 127.0.0.1:<port>" line; 0 when it never
// comes within a minute (generous for a loaded machine) or the server exits.
std::uint16_t wait_listening(const ServerProcess& p);
// Whether the server's log shows `text` within 30 s (a refusal may be logged
// only once our side has closed).
bool log_shows(const ServerProcess& p, const std::string& text);
// Whether `text` appears at least `times` times in the server's log within 30 s.
bool log_shows_times(const ServerProcess& p, const std::string& text, std::size_t times);

struct Server {
  std::unique_ptr<ServerProcess> process;
  std::uint16_t port = 0;
};

// Starts a server process and waits for its listening line (port 0 when it never came).
Server start_server(std::vector<std::string> argv, const std::string& log_path);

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

  // One connection carrying a small payload there and back.
  void echo_once(Outbound& out) {
    auto payload = test::random_bytes(1500);
    auto x = test::run<test::Exchange>(
        io_, test::exchange(out, echo_target(), payload, payload.size(), std::chrono::seconds(60)));
    ASSERT_TRUE(x.dialed) << x.dial_error.message();
    EXPECT_TRUE(x.received == payload);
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

  inline static testing::TempDir* dir_ = nullptr;
  inline static EchoServer* echo_ = nullptr;
  asio::io_context io_;
};

// A second echo destination and the UDP steps: an association through an
// outbound, and one datagram echoed through it.
class DevnetUdpSuite : public DevnetSuite {
 protected:
  static void SetUpShared() {
    DevnetSuite::SetUpShared();
    other_echo_ = new EchoServer();
  }
  static void TearDownShared() {
    delete other_echo_;
    other_echo_ = nullptr;
    DevnetSuite::TearDownShared();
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

  inline static EchoServer* other_echo_ = nullptr;
};

}  // namespace tavik::engine::test::devnet
