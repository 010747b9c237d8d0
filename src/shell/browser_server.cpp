#include "shell/browser_server.h"

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/hex.h"
#include "base/random.h"
#include "base/secret.h"
#include "base/strfmt.h"
#include "shell/file_exchange.h"
#include "shell/web.h"

namespace tavik::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr std::size_t kMaxHeader = 16 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kMaxDrain = 4 * BrowserServer::kMaxBody;
// A bound method may block for seconds (a connect, a diagnostics run), so calls
// run on a few threads of their own and several may be in flight at once.

bool is_method_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> new_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto st = base::crypto_random().fill(bytes); !st) return std::unexpected(st.error().wrap("token"));
  return base::hex_encode(bytes);
}

struct BrowserServer::Impl {
  const Bindings& bindings;
  const std::map<std::string, std::string_view>& assets;
  std::string token;
  FileExchange* files = nullptr;
  std::uint16_t port = 0;
  // Declared first so that it is destroyed last: handlers still queued on it
  // (a finished call's completion, an open connection) are destroyed with it.
  std::optional<asio::io_context> io{std::in_place};
  std::optional<tcp::acceptor> acceptor{std::in_place, *io};
  std::optional<asio::thread_pool> calls;
  std::thread thread;
  bool running = false;

  Impl(const Bindings& b, const std::map<std::string, std::string_view>& a, std::string t, FileExchange* f)
      : bindings(b), assets(a), token(std::move(t)), files(f) {}

  bool ours(std::string_view value, std::string_view scheme) const {
    for (std::string_view host : {"127.0.0.1", "localhost"}) {
      if (value == base::sprintf("%s%s:%d", scheme, host, port)) return true;
    }
    return false;
  }

  Response reply(const Request& req, http::status status, std::string body, std::string_view type) const {
    Response res{status, req.version()};
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    res.set("X-Frame-Options", "DENY");
    res.set("Content-Security-Policy", "frame-ancestors 'none'");
    res.set("Cross-Origin-Resource-Policy", "same-origin");
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  Response reply_json(const Request& req, http::status status, const Json& body) const {
    return reply(req, status, to_json_text(body), "application/json");
  }

  Response refuse(const Request& req, http::status status, std::string_view why) const {
    return reply_json(req, status, Json{{"error", why}});
  }

  // Checks that hold for every request, before anything is served.
  std::optional<Response> check_peer(const Request& req) const {
    if (req.count(http::field::host) != 1 || !ours(req[http::field::host], ""))
      return refuse(req, http::status::forbidden, "forbidden host");
    if (req.count(http::field::origin) > 1 ||
        (req.count(http::field::origin) == 1 && !ours(req[http::field::origin], "http://")))
      return refuse(req, http::status::forbidden, "forbidden origin");
    return std::nullopt;
  }

  Response serve_file(const Request& req) const {
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return refuse(req, http::status::method_not_allowed, "method not allowed");
    std::string_view target = req.target();
    target = target.substr(0, target.find_first_of("?#"));
    std::string_view path = target == "/" ? std::string_view("index.html") : target.substr(1);
    std::string_view body;
    if (path == kBridgePath) {
      body = bridge_script();
    } else if (auto it = assets.find(std::string(path)); it != assets.end()) {
      body = it->second;
    } else {
      return refuse(req, http::status::not_found, "not found");
    }
    auto res = reply(req, http::status::ok, std::string(body), content_type(path));
    if (req.method() == http::verb::head) {
      res.body().clear();
      res.content_length(body.size());
    }
    return res;
  }

  // Runs on the call pool (started there by co_spawn). A coroutine with its
  // arguments as parameters, not a capturing lambda: GCC 12 mishandles the
  // captures of coroutine lambdas.
  awaitable<CallOutcome> run_call(std::string name, Json args) { co_return dispatch(bindings, name, args); }

  bool has_token(const Request& req) const {
    auto presented = req.find(kTokenHeader);
    return presented != req.end() && base::same_secret(presented->value(), token);
  }

  // POST hands over the bytes of a file the person picked in the page; GET
  // takes the file a save dialog last pointed at, as a download.
  Response serve_exchange(const Request& req) const {
    if (!files) return refuse(req, http::status::not_found, "not found");
    if (!has_token(req)) return refuse(req, http::status::forbidden, "missing or wrong token");
    if (req.method() == http::verb::post) {
      files->offer(req.body());
      return reply_json(req, http::status::ok, Json{{"result", nullptr}});
    }
    if (req.method() != http::verb::get) return refuse(req, http::status::method_not_allowed, "method not allowed");
    auto saved = files->take_saved();
    if (!saved) return refuse(req, http::status::not_found, "nothing saved");
    auto res = reply(req, http::status::ok, std::move(saved->bytes), "application/octet-stream");
    res.set("X-Tavik-File-Name", saved->name);
    return res;
  }

  awaitable<Response> serve_call(const Request& req, std::string_view name) {
    if (req.method() != http::verb::post) co_return refuse(req, http::status::method_not_allowed, "method not allowed");
    if (!has_token(req)) co_return refuse(req, http::status::forbidden, "missing or wrong token");
    if (!is_method_name(name) || !bindings.has(name))
      co_return refuse(req, http::status::not_found, base::sprintf("unknown method %q", name));
    Json args = parse_from_page(req.body());
    if (args.is_discarded() || !args.is_array())
      co_return refuse(req, http::status::bad_request,
                       base::sprintf("arguments must be a JSON array nested at most %d deep", kMaxNesting));
    auto outcome = co_await asio::co_spawn(*calls, run_call(std::string(name), std::move(args)), use_awaitable);
    if (!outcome.ok) co_return reply_json(req, http::status::ok, Json{{"error", outcome.error}});
    // The result is already JSON text; wrap it without parsing it again.
    co_return reply(req, http::status::ok, "{\"result\":" + outcome.json + "}", "application/json");
  }

  awaitable<Response> respond(const Request& req) {
    if (auto refused = check_peer(req)) co_return std::move(*refused);
    std::string_view target = req.target();
    if (target.starts_with("/call/")) co_return co_await serve_call(req, target.substr(6));
    if (target == kFileExchangePath) co_return serve_exchange(req);
    co_return serve_file(req);
  }

  // After refusing a request that was not read to its end: stop sending and
  // read what the client still sends for a moment, so that closing does not
  // reset the connection before the client has read the refusal.
  static awaitable<void> drain(beast::tcp_stream& stream) {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(kDrainTime);
    std::array<char, 16 * 1024> sink;
    for (std::size_t total = 0; total < kMaxDrain;) {
      auto [err, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(use_awaitable));
      if (err) break;
      total += n;
    }
  }

  awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxHeader);
      parser.body_limit(kMaxBody);
      stream.expires_after(kIdleTimeout);
      auto [err, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
      if (err == http::error::body_limit || err == http::error::header_limit) {
        Request head;
        head.version(11);
        auto res = refuse(head, http::status::payload_too_large, "request too large");
        res.keep_alive(false);
        co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
        co_await drain(stream);
        co_return;
      }
      if (err) break;
      Request req = parser.release();
      stream.expires_never();  // a call may take a while; the page waits for it
      Response res = co_await respond(req);
      res.keep_alive(req.keep_alive());
      stream.expires_after(kIdleTimeout);
      auto [werr, wn] = co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
      if (werr || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [err, socket] = co_await acceptor->async_accept(asio::as_tuple(use_awaitable));
      if (err == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (err) continue;
      asio::co_spawn(*io, session(std::move(socket)), [](std::exception_ptr) {});
    }
  }
};

BrowserServer::BrowserServer(const Bindings& bindings, const std::map<std::string, std::string_view>& assets,
                             std::string token, FileExchange* files)
    : impl_(std::make_unique<Impl>(bindings, assets, std::move(token), files)) {}

BrowserServer::~BrowserServer() { stop(); }

base::Status BrowserServer::start() {
  auto& m = *impl_;
  if (m.running || !m.io) return base::fail("browser server: already started");
  beast::error_code err;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  m.acceptor->open(endpoint.protocol(), err);
  if (!err) m.acceptor->bind(endpoint, err);
  if (!err) m.acceptor->listen(asio::socket_base::max_listen_connections, err);
  if (err) return base::fail(base::sprintf("browser server: listen on 127.0.0.1: %s", err.message()));
  m.port = m.acceptor->local_endpoint().port();
  m.calls.emplace(kCallThreads);
  asio::co_spawn(*m.io, m.accept_loop(), [](std::exception_ptr) {});
  m.thread = std::thread([&m] { m.io->run(); });
  m.running = true;
  return base::ok();
}

void BrowserServer::stop() {
  auto& m = *impl_;
  if (!m.running) return;
  m.running = false;
  m.io->stop();
  m.thread.join();
  // Running calls finish; their answers have nowhere to go. Destroying the
  // io_context then closes the listener and every open connection.
  m.calls->join();
  m.acceptor.reset();
  m.calls.reset();
  m.io.reset();
}

std::uint16_t BrowserServer::port() const { return impl_->port; }
const std::string& BrowserServer::token() const { return impl_->token; }
std::string BrowserServer::url() const {
  return base::sprintf("http://127.0.0.1:%d/#token=%s", impl_->port, impl_->token);
}

}  // namespace tavik::shell
