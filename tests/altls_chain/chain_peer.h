#pragma once
// The Node side of the registry chain tests (chain_peer.mjs): one batch of
// JSON requests in, one JSON answer per request out.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/command.h"

namespace tavik::altls::pins::chaintest {

inline const std::string kPeerDir = TAVIK_SOURCE_DIR "/tests/altls_chain";

inline nlohmann::json ask_peer(const nlohmann::json& requests) {
  if (!std::filesystem::exists(kPeerDir + "/node_modules/ethers")) {
    ADD_FAILURE() << "the peer's packages are missing: run npm ci in " << kPeerDir << " (./tavik.sh does)";
    return nlohmann::json::array();
  }
  platform::ProcessRunner runner;
  auto r = runner.run(
      {.argv = {"node", kPeerDir + "/chain_peer.mjs"}, .input = requests.dump(), .timeout = std::chrono::seconds(120)});
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return nlohmann::json::array();
  }
  EXPECT_TRUE(r->ok()) << "node exited " << r->exit_code << ": " << r->err;
  nlohmann::json answers = nlohmann::json::parse(r->out, nullptr, false);
  const bool whole = answers.is_array() && answers.size() == requests.size();
  EXPECT_TRUE(whole) << r->out.substr(0, 300);
  return whole ? answers : nlohmann::json::array();
}

}  // namespace tavik::altls::pins::chaintest
