#pragma once
// What the tests against the devnet's Python servers (tools/devnet) share:
// starting a server and reading its log, and a fixture with one echo
// destination and one scratch folder per suite. The servers share no code with
// the engine.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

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

}  // namespace tavik::engine::test::devnet
