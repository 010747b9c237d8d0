#include "loopback.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "engine/core/config_object.h"
#include "engine/core/registry.h"
#include "platform/command.h"

extern char** environ;

namespace tavik::engine::test {

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool wait_for_port(std::uint16_t port) {
  asio::io_context io;
  for (int i = 0; i < 200; ++i) {
    tcp::socket s(io);
    error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

ServerProcess::ServerProcess(std::vector<std::string> argv, std::string log_path) : log_path_(std::move(log_path)) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

ServerProcess::~ServerProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool ServerProcess::running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

std::string ServerProcess::log() const { return read_text(log_path_); }

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

awaitable<void> echo_tcp(tcp::socket s) {
  std::array<char, 16384> buf;
  while (true) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_nothrow);
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), use_nothrow);
    (void)wn;
    if (wec) co_return;
  }
  error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> accept_loop(tcp::acceptor& a) {
  while (true) {
    auto [ec, s] = co_await a.async_accept(use_nothrow);
    if (ec) co_return;
    asio::co_spawn(a.get_executor(), echo_tcp(std::move(s)), asio::detached);
  }
}

awaitable<void> udp_loop(udp::socket& u) {
  std::array<char, 65536> buf;
  while (true) {
    udp::endpoint from;
    auto [ec, n] = co_await u.async_receive_from(asio::buffer(buf), from, use_nothrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    co_await u.async_send_to(asio::buffer(buf.data(), n), from, use_nothrow);
  }
}

}  // namespace

EchoServer::EchoServer()
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      udp_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  udp_port_ = udp_.local_endpoint().port();
  asio::co_spawn(io_, accept_loop(acceptor_), asio::detached);
  asio::co_spawn(io_, udp_loop(udp_), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

EchoServer::~EchoServer() {
  asio::post(io_, [this] {
    error_code ec;
    acceptor_.close(ec);
    udp_.close(ec);
    io_.stop();
  });
  thread_.join();
}

base::Status make_certificate(const std::string& dir, const std::string& name) {
  platform::Command cmd;
  cmd.argv = {"openssl",
              "req",
              "-x509",
              "-newkey",
              "ec",
              "-pkeyopt",
              "ec_paramgen_curve:prime256v1",
              "-keyout",
              dir + "/key.pem",
              "-out",
              dir + "/cert.pem",
              "-days",
              "2",
              "-nodes",
              "-subj",
              "/CN=" + name,
              "-addext",
              "subjectAltName=DNS:" + name};
  auto r = platform::system_runner().run(cmd);
  if (!r) return std::unexpected(r.error());
  if (!r->ok()) return base::fail("openssl: " + r->err);
  return base::ok();
}

base::Result<std::unique_ptr<Outbound>> build_outbound(const nlohmann::json& j, asio::any_io_executor ex) {
  ConfigObject obj(j, "outbounds[0]");
  auto type = obj.string("type");
  if (!type) return std::unexpected(type.error());
  auto tag = obj.string("tag");
  if (!tag) return std::unexpected(tag.error());
  auto factory = find_outbound_factory(*type);
  if (!factory) return base::fail("unknown outbound type " + *type);
  BuildContext ctx;
  ctx.executor = std::move(ex);
  return factory(*tag, obj, ctx);
}

awaitable<Exchange> exchange(Outbound& out, Target target, std::vector<std::uint8_t> payload, std::size_t expect,
                             std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  Exchange x;
  auto s = co_await out.dial(target);
  if (!s) {
    x.dial_error = s.error();
    co_return x;
  }
  x.dialed = true;
  Stream& stream = **s;
  auto writer = [&]() -> awaitable<void> {
    // Several writes of uneven size, as a relay would do.
    std::size_t at = 0, step = 1;
    while (at < payload.size()) {
      std::size_t n = std::min(step, payload.size() - at);
      error_code written = co_await stream.write(asio::buffer(payload.data() + at, n));
      if (written) co_return;
      at += n;
      step = std::min<std::size_t>(step * 7 + 3, 100'000);
    }
  };
  auto reader = [&]() -> awaitable<void> {
    std::array<std::uint8_t, 16384> buf;
    while (x.received.size() < expect) {
      auto r = co_await stream.read_some(asio::buffer(buf));
      if (r.error) {
        x.read_error = r.error;
        co_return;
      }
      x.received.insert(x.received.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.size));
    }
  };
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, limit);
  auto result = co_await ((writer() && reader()) || deadline.async_wait(use_nothrow));
  if (result.index() == 1) x.read_error = make_error(Errc::timed_out);
  stream.close();
  co_return x;
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937 rng(static_cast<unsigned>(n));
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

awaitable<UdpEcho> udp_echo(PacketConn& conn, Target to, std::vector<std::uint8_t> payload,
                            std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  UdpEcho result;
  auto executor = co_await asio::this_coro::executor;
  bool matched = false;
  auto reader = [&]() -> awaitable<void> {
    std::vector<std::uint8_t> buf(70'000);
    while (true) {
      auto d = co_await conn.receive_from(asio::buffer(buf));
      if (d.error) {
        if (!result.error) result.error = d.error;
        co_return;
      }
      if (d.size == payload.size() && std::equal(payload.begin(), payload.end(), buf.begin())) {
        matched = true;
        result.from = d.from;
        co_return;
      }
      ++result.other_answers;
    }
  };
  auto sender = [&]() -> awaitable<void> {
    asio::steady_timer pause(executor);
    while (true) {
      error_code ec = co_await conn.send_to(asio::buffer(payload), to);
      if (ec) {
        result.error = ec;
        conn.close();
        co_return;
      }
      ++result.sent;
      pause.expires_after(std::chrono::milliseconds(500));
      auto [waited] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (waited) co_return;
    }
  };
  // The deadline closes the connection, so a receive that ignores
  // cancellation ends as well.
  auto deadline = [&]() -> awaitable<void> {
    asio::steady_timer timer(executor, limit);
    auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited) co_return;
    result.error = make_error(Errc::timed_out);
    conn.close();
  };
  co_await (reader() || sender() || deadline());
  if (!matched && !result.error) result.error = make_error(Errc::timed_out);
  co_return result;
}

}  // namespace tavik::engine::test
