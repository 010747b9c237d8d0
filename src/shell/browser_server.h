#pragma once
// Browser mode: the pages and the bound methods over HTTP on 127.0.0.1.
//
// GET serves the page files and the bridge script. POST /call/<Name> with a
// JSON array body runs the bound method and answers {"result": ...} or
// {"error": "..."}. POST /file hands over a picked file's bytes and GET /file
// takes a saved one (FileExchange). Calls and files must carry the run's
// token in X-Tavik-Token. Every
// request must name us in Host (127.0.0.1:<port> or localhost:<port>), and an
// Origin, when present, must be ours too, so that neither another web site
// nor a DNS-rebound name can drive the application from the person's browser.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shell/bindings.h"

namespace tavik::shell {

class FileExchange;

class BrowserServer {
 public:
  // Larger request bodies are refused with 413.
  static constexpr std::size_t kMaxBody = 1 << 20;

  // Both references and `files` (none: no /file) must outlive the server.
  BrowserServer(const Bindings& bindings, const std::map<std::string, std::string_view>& assets, std::string token,
                FileExchange* files = nullptr);
  ~BrowserServer();  // stops
  BrowserServer(const BrowserServer&) = delete;
  BrowserServer& operator=(const BrowserServer&) = delete;

  // Listens on 127.0.0.1 at a port the system picks and serves on a thread of
  // its own; bound methods run on a pool, so a slow one blocks no other call.
  base::Status start();
  // Stops listening, drops open connections and waits for running calls.
  void stop();

  std::uint16_t port() const;
  const std::string& token() const;
  // "http://127.0.0.1:<port>/#token=<token>".
  std::string url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// 32 random bytes from the cryptographic source as 64 hex digits.
base::Result<std::string> new_token();

}  // namespace tavik::shell
