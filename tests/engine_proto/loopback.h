#pragma once
// Loopback helpers for the outbound tests: real server processes, a TCP/UDP
// echo destination, a test certificate, and a way to run one coroutine.

#include <sys/types.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "engine/io/asio.h"
#include "engine/outbound/outbound.h"

namespace tavik::engine::test {

// A free TCP (and, usually, UDP) port on 127.0.0.1.
std::uint16_t free_port();
// Waits until something accepts on 127.0.0.1:port; false after ~10 s.
bool wait_for_port(std::uint16_t port);

// A child process, stopped (SIGTERM, then SIGKILL) when destroyed. Its output
// goes to `log_path`.
class ServerProcess {
 public:
  ServerProcess(std::vector<std::string> argv, std::string log_path);
  ~ServerProcess();
  bool running() const;
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::string log_path_;
};

// Echoes every TCP connection and UDP datagram on 127.0.0.1, on its own thread.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  std::uint16_t port() const { return port_; }
  std::uint16_t udp_port() const { return udp_port_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  udp::socket udp_;
  std::uint16_t port_ = 0;
  std::uint16_t udp_port_ = 0;
  std::thread thread_;
};

// A self-signed ECDSA certificate for `name`, written as cert.pem/key.pem in `dir`.
base::Status make_certificate(const std::string& dir, const std::string& name);
std::string read_text(const std::string& path);

// Builds one outbound from its JSON object through the registry.
base::Result<std::unique_ptr<Outbound>> build_outbound(const nlohmann::json& obj, asio::any_io_executor ex);

// Runs `f` on the io_context until it completes and returns its value. Work
// that outlives it (an outbound's idle sessions) stays pending for later runs.
template <class T, class F>
T run(asio::io_context& io, F&& f) {
  auto fut = asio::co_spawn(io, std::forward<F>(f), asio::use_future);
  io.restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return fut.get();
}

// Dials `target` through `out`, sends `payload`, half-closes, and returns
// everything read back until the end of the stream (or the first error).
struct Exchange {
  base::Error dial_error;
  bool dialed = false;
  std::vector<std::uint8_t> received;
  error_code read_error;
};
awaitable<Exchange> exchange(Outbound& out, Target target, std::vector<std::uint8_t> payload, std::size_t expect,
                             std::chrono::milliseconds deadline = std::chrono::seconds(20));

std::vector<std::uint8_t> random_bytes(std::size_t n);

// Sends `payload` to `to` over `conn`, again every half second, until a
// datagram with the same bytes comes back or `limit` passes (then `error` is
// timed_out and `conn` is closed). Answers with other bytes are counted.
struct UdpEcho {
  error_code error;
  Target from;
  std::size_t sent = 0;
  std::size_t other_answers = 0;
};
awaitable<UdpEcho> udp_echo(PacketConn& conn, Target to, std::vector<std::uint8_t> payload,
                            std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace tavik::engine::test
