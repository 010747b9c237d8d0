#include "devnet_suite.h"

#include <thread>

namespace tavik::engine::test::devnet {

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

bool log_shows(const ServerProcess& p, const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (p.log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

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

Server start_server(std::vector<std::string> argv, const std::string& log_path) {
  Server s;
  s.process = std::make_unique<ServerProcess>(std::move(argv), log_path);
  s.port = wait_listening(*s.process);
  return s;
}

}  // namespace tavik::engine::test::devnet
