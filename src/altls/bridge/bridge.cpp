#include "altls/bridge/bridge.h"

#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "altls/bridge/diagnose.h"
#include "altls/bridge/headers.h"
#include "altls/pins/errors.h"
#include "base/strfmt.h"
#include "base/text.h"

namespace tavik::altls::bridge {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kRelayChunk = 64 * 1024;
constexpr std::size_t kHtmlPeek = 65536;  // bytes of an HTML body checked for absolute self links

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Runs a blocking lookup on the lookup pool; the awaiting coroutine resumes on
// `home`. Everything crosses by pointer to the caller's frame: GCC 12 destroys
// closure objects passed by value into a coroutine (use_awaitable's initiation
// is one) twice.
template <class F>
asio::awaitable<std::invoke_result_t<F>> offload(asio::thread_pool* pool, const asio::any_io_executor* home,
                                                 const F* job) {
  using R = std::invoke_result_t<F>;
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [pool, home, job](auto handler) {
        asio::post(*pool, [home, job, handler = std::move(handler)]() mutable {
          R result = (*job)();
          asio::post(*home, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable);
}

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && base::iequals(text.substr(0, prefix.size()), prefix);
}

// The host a request is for and the origin-form target to send on: an
// absolute-form target ("http://host/path") names the host itself (RFC 9112
// 3.2.2), else the Host field does.
struct RequestTarget {
  std::string host;
  std::string path;
};
RequestTarget target_of(const http::request_header<>& req) {
  std::string_view target = req.target();
  if (starts_with_no_case(target, "http://")) {
    target.remove_prefix(7);
    const auto end = target.find_first_of("/?");
    RequestTarget t{std::string(target.substr(0, end)), "/"};
    if (end != std::string_view::npos) t.path = (target[end] == '?' ? "/" : "") + std::string(target.substr(end));
    return t;
  }
  return RequestTarget{std::string(req[http::field::host]), std::string(target)};
}

bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// An idle pooled connection is usable when nothing at all is waiting on it:
// an origin that closed, or sent an alert, makes it readable.
bool quietly_open(OriginStream& conn) {
  auto& socket = beast::get_lowest_layer(conn).socket();
  if (!socket.is_open()) return false;
  char probe = 0;
  const auto got = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::string join_links(const std::vector<std::string>& links) {
  std::string out;
  for (const auto& l : links) out += (out.empty() ? "" : ", ") + l;
  return out;
}

}  // namespace

// One request on a client connection, from its header to the end of the answer.
class BridgeExchange {
 public:
  BridgeExchange(Bridge& bridge, beast::tcp_stream& client, beast::flat_buffer& buffer)
      : b_(bridge), client_(client), cbuf_(buffer), relay_(kRelayChunk) {}

  // Whether the client connection may carry another request.
  asio::awaitable<bool> run();

 private:
  using OriginConn = std::unique_ptr<OriginStream>;

  asio::awaitable<base::Result<pins::PinSet>> lookup_pins();
  asio::awaitable<base::Result<OriginConn>> dialVerified(const pins::PinSet& pins);
  asio::awaitable<base::Status> send_request(OriginStream& conn);
  asio::awaitable<base::Status> relay_request_body(OriginStream& conn);
  asio::awaitable<bool> relay_response(OriginConn conn, const pins::PinSet& pins);
  template <class Stream>
  asio::awaitable<base::Status> write_body(Stream& out, bool chunked, std::string_view bytes);
  asio::awaitable<bool> writeError(const base::Error& err);
  asio::awaitable<void> refuse(std::string_view why);

  const http::request_header<>& request() { return req_.get().base(); }

  Bridge& b_;
  beast::tcp_stream& client_;
  beast::flat_buffer& cbuf_;
  http::request_parser<http::buffer_body> req_;
  std::vector<char> relay_;
  std::string name_;
  std::string path_;
  RequestFraming framing_;
  bool body_consumed_ = true;
};

asio::awaitable<bool> BridgeExchange::run() {
  req_.header_limit(kHeaderLimit);
  req_.body_limit(boost::none);
  client_.expires_after(b_.Limits.header);
  auto [ec, n] = co_await http::async_read_header(client_, cbuf_, req_, kTuple);
  if (ec) {
    if (is_parse_error(ec)) co_await refuse(ec.message());
    co_return false;
  }
  const auto check = check_request_framing(request());
  if (!check.refusal.empty()) {
    co_await refuse(check.refusal);
    co_return false;
  }
  framing_ = check.framing;
  body_consumed_ = !framing_.chunked && framing_.length.value_or(0) == 0;

  auto target = target_of(request());
  name_ = pins::hostOnly(target.host);
  path_ = std::move(target.path);
  if (name_.empty()) co_return co_await writeError(pins::wrapf(pins::ErrNoPin, "%w: the request carried no site name"));

  auto pins = co_await lookup_pins();
  if (!pins) co_return co_await writeError(pins.error());

  // A reused connection the origin closed meanwhile gets one fresh retry when
  // nothing of the request is lost by it (no body was sent).
  for (int attempt = 0;; ++attempt) {
    OriginConn conn = b_.pool_.take(name_, *pins);
    if (conn && !quietly_open(*conn)) conn.reset();
    const bool reused = conn != nullptr;
    if (!conn) {
      auto dialed = co_await dialVerified(*pins);
      if (!dialed) co_return co_await writeError(dialed.error());
      conn = std::move(*dialed);
    }
    auto sent = co_await send_request(*conn);
    if (!sent && reused && attempt == 0 && framing_.length.value_or(0) == 0 && !framing_.chunked) continue;
    if (!sent) co_return co_await writeError(sent.error());
    co_return co_await relay_response(std::move(conn), *pins);
  }
}

asio::awaitable<base::Result<pins::PinSet>> BridgeExchange::lookup_pins() {
  if (!b_.Pins) co_return base::fail(pins::wrapf(pins::ErrNoPin, "%w: no pin source is configured"));
  pins::PinSource* source = b_.Pins;
  const std::string name = name_;
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  const auto job = [source, &name] { return source->PinsFor(pins::Context{}, name); };
  auto found = co_await offload(&b_.lookups_, &home, &job);
  if (!found) co_return found;
  if (found->Empty()) co_return base::fail(pins::wrapf(pins::ErrNoPin, "%w: %s", name_));
  co_return found;
}

asio::awaitable<base::Result<BridgeExchange::OriginConn>> BridgeExchange::dialVerified(const pins::PinSet& pins) {
  pins::PinSource* source = b_.Pins;
  const std::string name = name_;
  const OriginAddrFunc override_fn = b_.OriginAddr;
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  const auto job = [source, &name, &override_fn] { return originAddr(pins::Context{}, override_fn, source, name); };
  auto addr = co_await offload(&b_.lookups_, &home, &job);
  if (!addr) co_return base::fail(addr.error());
  auto conn = co_await DialOrigin(pins::Context{}, b_.Dial, *addr, name_, pins);
  if (!conn) co_return base::fail(conn.error());
  if (b_.OnVerified) b_.OnVerified(name_, pins);
  co_return std::move(*conn);
}

asio::awaitable<base::Status> BridgeExchange::send_request(OriginStream& conn) {
  http::request<http::empty_body> out{http::request_header<>(request())};
  strip_hop_by_hop(out.base());
  out.erase(http::field::content_length);
  out.erase("X-Forwarded-For");
  out.set(http::field::host, name_);
  out.set("X-Forwarded-Proto", "https");
  out.version(11);
  out.target(path_);
  if (framing_.chunked)
    out.chunked(true);
  else if (framing_.length)
    out.content_length(*framing_.length);
  out.keep_alive(true);

  http::request_serializer<http::empty_body> sr{out};
  beast::get_lowest_layer(conn).expires_after(b_.Limits.write);
  auto [ec, n] = co_await http::async_write_header(conn, sr, kTuple);
  if (ec) co_return base::fail(pins::wrapf(pins::ErrUnreachable, "%w: %v", ec.message()));
  co_return co_await relay_request_body(conn);
}

asio::awaitable<base::Status> BridgeExchange::relay_request_body(OriginStream& conn) {
  if (body_consumed_) co_return base::ok();
  while (!req_.is_done()) {
    req_.get().body().data = relay_.data();
    req_.get().body().size = relay_.size();
    client_.expires_after(b_.Limits.body_read);
    auto [ec, n] = co_await http::async_read(client_, cbuf_, req_, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return base::fail(base::sprintf("reading the request body: %s", ec.message()));
    const std::size_t got = relay_.size() - req_.get().body().size;
    if (auto st = co_await write_body(conn, framing_.chunked, {relay_.data(), got}); !st)
      co_return base::fail(pins::wrapf(pins::ErrUnreachable, "%w: %v", st.error()));
  }
  if (framing_.chunked) {
    beast::get_lowest_layer(conn).expires_after(b_.Limits.write);
    auto [ec, n] = co_await asio::async_write(conn, http::make_chunk_last(), kTuple);
    if (ec) co_return base::fail(pins::wrapf(pins::ErrUnreachable, "%w: %v", ec.message()));
  }
  body_consumed_ = true;
  co_return base::ok();
}

template <class Stream>
asio::awaitable<base::Status> BridgeExchange::write_body(Stream& out, bool chunked, std::string_view bytes) {
  if (bytes.empty()) co_return base::ok();
  beast::get_lowest_layer(out).expires_after(b_.Limits.write);
  boost::system::error_code ec;
  if (chunked)
    std::tie(ec, std::ignore) =
        co_await asio::async_write(out, http::make_chunk(asio::buffer(bytes.data(), bytes.size())), kTuple);
  else
    std::tie(ec, std::ignore) = co_await asio::async_write(out, asio::buffer(bytes.data(), bytes.size()), kTuple);
  if (ec) co_return base::fail(ec.message());
  co_return base::ok();
}

asio::awaitable<bool> BridgeExchange::relay_response(OriginConn conn, const pins::PinSet& pins) {
  const auto& req = request();
  beast::flat_buffer obuf;
  std::optional<http::response_parser<http::buffer_body>> res;
  do {  // interim 1xx answers (100 Continue) are not passed on
    res.emplace();
    res->header_limit(kHeaderLimit);
    res->body_limit(boost::none);
    if (req.method() == http::verb::head) res->skip(true);
    beast::get_lowest_layer(*conn).expires_after(b_.Limits.origin_answer);
    auto [ec, n] = co_await http::async_read_header(*conn, obuf, *res, kTuple);
    if (ec) co_return co_await writeError(pins::wrapf(pins::ErrUnreachable, "%w: %v", ec.message()));
  } while (res->get().result_int() / 100 == 1 && res->get().result() != http::status::switching_protocols);

  const auto& origin = res->get().base();
  http::response<http::empty_body> out{http::response_header<>(origin)};
  strip_hop_by_hop(out.base());
  out.erase(http::field::content_length);
  out.erase(http::field::strict_transport_security);
  out.version(req.version());
  const unsigned status = origin.result_int();
  const bool bodyless = req.method() == http::verb::head || status / 100 == 1 || status == 204 || status == 304;
  const auto length = res->content_length();
  bool keep_client = keeps_alive(req, req.version());
  bool chunked = false;
  if (length && (bodyless ? req.method() == http::verb::head : true))
    out.content_length(*length);
  else if (!bodyless && req.version() >= 11)
    chunked = true, out.chunked(true);
  else if (!bodyless)
    keep_client = false;  // an HTTP/1.0 client learns the end from the close
  out.keep_alive(keep_client);

  auto read_origin = [&](std::size_t room) -> asio::awaitable<base::Result<std::size_t>> {
    res->get().body().data = relay_.data();
    res->get().body().size = room;
    beast::get_lowest_layer(*conn).expires_after(b_.Limits.body_read);
    auto [ec, n] = co_await http::async_read(*conn, obuf, *res, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return base::fail(ec.message());
    co_return room - res->get().body().size;
  };

  std::string peeked;
  if (!bodyless && starts_with_no_case(origin[http::field::content_type], "text/html")) {
    while (!res->is_done() && peeked.size() < kHtmlPeek) {
      auto got = co_await read_origin(std::min(relay_.size(), kHtmlPeek - peeked.size()));
      if (!got) co_return co_await writeError(pins::wrapf(pins::ErrUnreachable, "%w: %v", got.error()));
      peeked.append(relay_.data(), *got);
    }
    if (auto links = absoluteSelfLinks(peeked, name_); !links.empty() && b_.OnError)
      b_.OnError(name_, pins::wrapf(pins::ErrAbsoluteLinks, "%w (e.g. %s)", join_links(links)));
  }

  http::response_serializer<http::empty_body> sr{out};
  client_.expires_after(b_.Limits.write);
  if (auto [ec, n] = co_await http::async_write_header(client_, sr, kTuple); ec) co_return false;
  if (!co_await write_body(client_, chunked, peeked)) co_return false;
  while (!bodyless && !res->is_done()) {
    auto got = co_await read_origin(relay_.size());
    if (!got) co_return false;  // the answer is under way: all that is left is to cut it short
    if (!co_await write_body(client_, chunked, {relay_.data(), *got})) co_return false;
  }
  if (chunked) {
    client_.expires_after(b_.Limits.write);
    if (auto [ec, n] = co_await asio::async_write(client_, http::make_chunk_last(), kTuple); ec) co_return false;
  }
  if (res->keep_alive() && res->is_done() && obuf.size() == 0) b_.pool_.put(name_, pins, std::move(conn));
  co_return keep_client;
}

asio::awaitable<bool> BridgeExchange::writeError(const base::Error& err) {
  if (b_.OnError) b_.OnError(name_, err);
  const Diagnosis d = Diagnose(name_, err, b_.ZoneListStale);
  const auto& req = request();
  http::response<http::string_body> res{http::status::bad_gateway, req.version()};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = error_page(d);
  res.prepare_payload();
  // An unread request body leaves the connection at an unknown place.
  const bool keep = keeps_alive(req, req.version()) && body_consumed_;
  res.keep_alive(keep);
  client_.expires_after(b_.Limits.write);
  auto [ec, n] = co_await http::async_write(client_, res, kTuple);
  co_return keep && !ec;
}

asio::awaitable<void> BridgeExchange::refuse(std::string_view why) {
  http::response<http::string_body> res{http::status::bad_request, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = "bad request: " + std::string(why) + "\n";
  res.prepare_payload();
  res.keep_alive(false);
  client_.expires_after(b_.Limits.write);
  co_await http::async_write(client_, res, kTuple);
}

Bridge::Bridge(base::Clock& clock) : lookups_(2), pool_(clock) {}

Bridge::~Bridge() { lookups_.join(); }

asio::awaitable<void> Bridge::ServeConn(beast::tcp_stream client) {
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    if (buffer.size() == 0) {  // wait for the first byte of the next request
      client.expires_after(first ? Limits.header : Limits.idle);
      auto [ec, n] = co_await client.async_read_some(buffer.prepare(4096), kTuple);
      if (ec) break;
      buffer.commit(n);
    }
    first = false;
    BridgeExchange exchange(*this, client, buffer);
    if (!co_await exchange.run()) break;
  }
  boost::system::error_code ignored;
  client.socket().shutdown(tcp::socket::shutdown_send, ignored);
  client.close();
}

asio::awaitable<void> serveHTTP(tcp::acceptor& listener, Bridge& bridge) {
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(kTuple);
    if (!listener.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {  // out of descriptors and the like: let the system breathe before the next accept
      asio::steady_timer pause(listener.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    asio::co_spawn(listener.get_executor(), bridge.ServeConn(beast::tcp_stream(std::move(socket))), asio::detached);
  }
}

}  // namespace tavik::altls::bridge
