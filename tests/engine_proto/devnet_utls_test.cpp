// trojan and VLESS through our own TLS client ("utls") against the devnet servers.
#include <fstream>
#include <algorithm>

#include "engine/tls13/errors.h"

#include "devnet_suite.h"

namespace tavik::engine {
namespace {

using nlohmann::json;
using namespace test::devnet;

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

// Tickets from the trojan server resume the next connections: every hello
// after the first offers one ("randomized" aside). (The REALITY and ShadowTLS tests below check
// the opposite with the same recorder.)
TEST_P(UtlsNodes, LaterConnectionsOfferASessionTicket) {
  HelloRecorder recorder(trojan_->port);
  json doc = trojan("devnet trojan password");
  doc["server_port"] = recorder.port();
  auto out = build(doc);
  ASSERT_TRUE(out);
  for (int i = 0; i < 3; ++i) echo_once(*out);
  auto hellos = recorder.hellos();
  ASSERT_EQ(hellos.size(), 3u);
  for (std::size_t i = 0; i < hellos.size(); ++i) {
    SCOPED_TRACE(i);
    // "randomized" hellos stay unrelated: they never resume.
    bool resumes = std::string(GetParam()) != "randomized";
    EXPECT_EQ(hello_offers_ticket(hellos[i]), std::optional<bool>(resumes && i > 0));
  }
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

}  // namespace
}  // namespace tavik::engine
