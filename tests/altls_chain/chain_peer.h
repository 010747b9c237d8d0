#pragma once
// The registry chain for tests and benchmarks: local EVM nodes (anvil from
// npm) on loopback, and the Node side (chain_peer.mjs) that deploys the zone
// registry and changes its records: one batch of JSON requests in, one JSON
// answer per request out. Failures throw std::runtime_error, which a test
// reports as its failure.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "platform/command.h"
#include "support/devnet.h"

namespace tavik::altls::pins::chaintest {

inline const std::string kPeerDir = TAVIK_SOURCE_DIR "/tests/altls_chain";

inline nlohmann::json ask_peer(const nlohmann::json& requests) {
  if (!std::filesystem::exists(kPeerDir + "/node_modules/ethers"))
    throw std::runtime_error("the peer's packages are missing: run npm ci in " + kPeerDir + " (./tavik.sh does)");
  platform::ProcessRunner runner;
  auto r = runner.run(
      {.argv = {"node", kPeerDir + "/chain_peer.mjs"}, .input = requests.dump(), .timeout = std::chrono::seconds(120)});
  if (!r) throw std::runtime_error("chain peer: " + r.error().message());
  if (!r->ok()) throw std::runtime_error("chain peer exited " + std::to_string(r->exit_code) + ": " + r->err);
  nlohmann::json answers = nlohmann::json::parse(r->out, nullptr, false);
  if (!answers.is_array() || answers.size() != requests.size())
    throw std::runtime_error("chain peer answered: " + r->out.substr(0, 300));
  return answers;
}

struct AnvilNode {
  pid_t pid = -1;
  FILE* out = nullptr;
  std::string url;  // http://127.0.0.1:<port>
};

// A fresh node on a loopback port of its own choosing; its output goes to log.
inline AnvilNode start_anvil(const std::string& log) {
  AnvilNode n;
  const std::string anvil = kPeerDir + "/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil";
  n.out = testing::spawnWithOutput({anvil, "--host", "127.0.0.1", "--port", "0"}, log, n.pid);
  char line[512];
  while (n.url.empty() && std::fgets(line, sizeof line, n.out) != nullptr) {
    std::string s(line);
    if (auto at = s.find("Listening on "); at != std::string::npos) {
      s = s.substr(at + 13);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      n.url = "http://" + s;
    }
  }
  if (n.url.empty()) throw std::runtime_error("anvil did not come up; see " + log);
  return n;
}

inline void stop_anvil(AnvilNode& n) {
  if (n.pid > 0) {
    kill(n.pid, SIGTERM);
    waitpid(n.pid, nullptr, 0);
    n.pid = -1;
  }
  if (n.out != nullptr) std::fclose(n.out);
  n.out = nullptr;
}

// Deploys the registry to every node (at one address, the first deployment
// of a fresh node's first account) and returns that address.
inline std::string deploy_registry(const std::vector<std::string>& urls) {
  return ask_peer(nlohmann::json::array({{{"op", "deploy"}, {"urls", urls}}}))[0]["address"].get<std::string>();
}

}  // namespace tavik::altls::pins::chaintest
