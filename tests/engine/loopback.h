#pragma once
// Real servers and clients on 127.0.0.1 for the engine tests. The servers
// run on threads of their own and share nothing with the engine under test:
// they parse their HTTP by hand, not with the engine's parsers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace enginetest {

namespace asio = boost::asio;
using asio::ip::tcp;

class LoopbackServer {
 public:
  using Handler = std::function<asio::awaitable<void>(tcp::socket)>;
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer() { stop(); }
  std::uint16_t port() const { return port_; }
  std::size_t accepted() const { return accepted_.load(); }
  // Stops listening and drops every open connection.
  void stop();

 private:
  asio::awaitable<void> accept_loop();
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  Handler handler_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

// Echoes every byte; answers end-of-stream with its own.
LoopbackServer::Handler echo_handler();
// Sends `banner` first, then echoes.
LoopbackServer::Handler banner_handler(std::string banner);
// HTTP/1.1 with keep-alive: GET /generate_204, GET /bytes/<n>, GET /chunked,
// POST /echo (Content-Length bodies), anything else 404.
LoopbackServer::Handler http_handler();
// Waits `delay`, then forwards the connection to 127.0.0.1:`port`.
LoopbackServer::Handler delayed_forwarder(std::chrono::milliseconds delay, std::uint16_t port);

// The byte at position i of generated bodies.
inline char pattern(std::uint64_t i) { return static_cast<char>((i * 7 + i / 251) & 0xff); }

// Blocking client helpers (10-second receive time-out, so a bug fails a test instead of hanging it).
tcp::socket connect_to(asio::io_context& io, std::uint16_t port);
void write_all(tcp::socket& s, std::string_view data);
// Reads until end-of-stream or error.
std::string read_to_end(tcp::socket& s);
std::string read_exactly(tcp::socket& s, std::size_t n);
// The SOCKS5 reply code (0 success) after greeting (and optional user/pass) and CONNECT.
int socks5_connect(tcp::socket& s, const std::string& host, std::uint16_t port,
                   std::optional<std::pair<std::string, std::string>> creds = std::nullopt);
// The SOCKS4a reply byte (0x5a granted).
int socks4a_connect(tcp::socket& s, const std::string& host, std::uint16_t port);
// The status code of the CONNECT answer.
int http_connect(tcp::socket& s, const std::string& authority, const std::string& extra_headers = "");

// Waits until pred() holds, up to `limit`; returns whether it did.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace enginetest
