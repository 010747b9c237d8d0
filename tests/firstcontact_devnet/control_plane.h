#pragma once
// The devnet control plane (tools/devnet/controlplane.py) as a real process
// on loopback, with its admin switches.

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "bundle/bundle.h"
#include "httpclient/httpclient.h"
#include "support/devnet.h"
#include "support/temp_dir.h"

namespace tavik::testing {

// A zarnsign key file for the key TestSigner derives from the same text.
inline std::string KeyFile(std::string_view seed_text, const std::string& public_b64) {
  std::string seed(32, '\0');
  for (int i = 0; i < 32; ++i) seed[i] = seed_text[i % seed_text.size()];
  return nlohmann::json{{"seed_b64", bundle::EncodeBase64(seed)}, {"public_b64", public_b64}}.dump();
}

class ControlPlane {
 public:
  // config: the control plane's configuration; key files are written beside it.
  ControlPlane(const TempDir& dir, nlohmann::json config) {
    std::string path = dir.file("cp.json");
    if (!base::write_file(path, config.dump())) throw std::runtime_error("write cp.json");
    std::string log = dir.file("cp.log");
    FILE* f = spawnWithOutput({"/usr/bin/python3", std::string(TAVIK_SOURCE_DIR) + "/tools/devnet/controlplane.py",
                               "--config", path, "--port", "0"},
                              log, pid_);
    char line[256] = {0};
    if (!std::fgets(line, sizeof line, f)) {
      std::fclose(f);
      throw std::runtime_error("control plane did not start; see " + log);
    }
    std::fclose(f);
    std::string s(line);
    auto colon = s.rfind(':');
    url_ = "http://127.0.0.1:" + std::to_string(std::stoi(s.substr(colon + 1)));
  }
  ~ControlPlane() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  const std::string& url() const { return url_; }

  nlohmann::json admin(const std::string& name, const nlohmann::json& body = nlohmann::json::object()) const {
    auto r = client().Post(url_ + "/admin/" + name, "application/json", body.dump());
    if (!r || r->status != 200) throw std::runtime_error("admin " + name + " failed");
    return nlohmann::json::parse(r->body);
  }
  // The bundle calls seen so far, oldest first.
  nlohmann::json requests() const {
    auto r = client().Get(url_ + "/admin/requests");
    if (!r || r->status != 200) throw std::runtime_error("admin requests failed");
    auto j = nlohmann::json::parse(r->body);
    return j.is_object() && j.contains("requests") ? j["requests"] : j;
  }

 private:
  static httpclient::Client client() {
    return httpclient::Client(httpclient::Options{.timeout = std::chrono::seconds(10)});
  }
  pid_t pid_ = -1;
  std::string url_;
};

}  // namespace tavik::testing
