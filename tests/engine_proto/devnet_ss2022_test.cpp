// Shadowsocks 2022 against the devnet server (ss2022_server.py).
#include <fstream>
#include <cctype>
#include <algorithm>
#include <map>

#include "base/base64.h"

#include "devnet_suite.h"

namespace tavik::engine {
namespace {

using nlohmann::json;
using namespace test::devnet;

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

}  // namespace
}  // namespace tavik::engine
