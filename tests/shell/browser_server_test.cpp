#include "shell/browser_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/files.h"
#include "shell/file_exchange.h"
#include "shell/web.h"
#include "support/temp_dir.h"

namespace tavik::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Reply {
  int status = 0;
  std::string type;
  std::string body;
  std::string file_name;  // X-Tavik-File-Name
  Json json() const { return Json::parse(body, nullptr, false); }
};

struct Header {
  std::string name, value;
};

// One request on a fresh connection to the server, read back whole.
Reply exchange(std::uint16_t port, http::verb verb, std::string target, std::vector<Header> headers,
               std::string body = {}) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{verb, target, 11};
  for (const auto& h : headers) req.insert(h.name, h.value);
  req.body() = std::move(body);
  if (verb == http::verb::post) req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(16 << 20);
  parser.skip(verb == http::verb::head);
  http::read(stream, buffer, parser);
  auto res = parser.release();
  return {static_cast<int>(res.result_int()), std::string(res[http::field::content_type]), res.body(),
          std::string(res["X-Tavik-File-Name"])};
}

class BrowserServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bindings_.bind("AppVersion", [] { return std::string("0.18.6"); });
    bindings_.bind("Echo", [](std::string s) { return s; });
    bindings_.bind("Length", [](std::string s) { return s.size(); });
    bindings_.bind("Fail", []() -> base::Result<int> { return base::fail("connect: no nodes"); });
    // A log tail may be cut inside a character; the page still gets the text.
    bindings_.bind("CutLog", [] { return std::string("abc\xd0"); });
    bindings_.bind("Slow", [this] {
      std::unique_lock lock(mu_);
      slow_started_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return release_slow_; });
      return std::string("slow done");
    });
    assets_ = {{"index.html", "<!doctype html><p>tavik</p>"},
               {"app.js", "console.log(1);"},
               {"style.css", "body{}"},
               {"pictures/mark.svg", "<svg/>"}};
    auto token = new_token();
    ASSERT_TRUE(token.has_value());
    server_.emplace(bindings_, assets_, *token);
    ASSERT_TRUE(server_->start().has_value());
  }

  std::uint16_t port() const { return server_->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  Header host_header() const { return {"Host", host()}; }
  Header token_header() const { return {std::string(kTokenHeader), server_->token()}; }

  Reply call(std::string name, std::string body, std::vector<Header> extra = {}) {
    std::vector<Header> headers{host_header(), token_header()};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return exchange(port(), http::verb::post, "/call/" + name, headers, std::move(body));
  }

  Bindings bindings_;
  std::map<std::string, std::string_view> assets_;
  std::optional<BrowserServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool slow_started_ = false, release_slow_ = false;
};

TEST_F(BrowserServerTest, CallsNeedTheToken) {
  const std::string good = server_->token();
  std::string flipped = good;
  flipped[0] = flipped[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    std::optional<std::string> token;
    int want;
  } cases[] = {
      {"no token", std::nullopt, 403},      {"empty token", "", 403},
      {"wrong token", flipped, 403},        {"prefix of the token", good.substr(0, 32), 403},
      {"token with more", good + "0", 403}, {"the token", good, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Header> headers{host_header()};
    if (c.token) headers.push_back({std::string(kTokenHeader), *c.token});
    auto reply = exchange(port(), http::verb::post, "/call/AppVersion", headers, "[]");
    EXPECT_EQ(reply.status, c.want);
    if (c.want == 200) {
      EXPECT_EQ(reply.json(), (Json{{"result", "0.18.6"}}));
    } else {
      EXPECT_EQ(reply.json().value("error", ""), "missing or wrong token");
    }
  }
  // The token travels in a header only: in the query it does not count.
  auto in_query = exchange(port(), http::verb::post, "/call/AppVersion?token=" + good, {host_header()}, "[]");
  EXPECT_EQ(in_query.status, 403);
}

TEST_F(BrowserServerTest, ForeignHostOrOriginIsRefused) {
  const std::string p = std::to_string(port());
  const std::string other = std::to_string(port() == 65535 ? 1 : port() + 1);
  struct Case {
    const char* name;
    std::vector<Header> headers;
    int want;
  } cases[] = {
      {"our address", {{"Host", "127.0.0.1:" + p}}, 200},
      {"localhost", {{"Host", "localhost:" + p}}, 200},
      {"no Host", {}, 403},
      {"another name (DNS rebinding)", {{"Host", "evil.example:" + p}}, 403},
      {"our address without port", {{"Host", "127.0.0.1"}}, 403},
      {"another port", {{"Host", "127.0.0.1:" + other}}, 403},
      {"two Host headers", {{"Host", "127.0.0.1:" + p}, {"Host", "evil.example"}}, 403},
      {"our Origin", {{"Host", "127.0.0.1:" + p}, {"Origin", "http://127.0.0.1:" + p}}, 200},
      {"our Origin as localhost", {{"Host", "127.0.0.1:" + p}, {"Origin", "http://localhost:" + p}}, 200},
      {"foreign Origin", {{"Host", "127.0.0.1:" + p}, {"Origin", "https://evil.example"}}, 403},
      {"opaque Origin", {{"Host", "127.0.0.1:" + p}, {"Origin", "null"}}, 403},
      {"Origin on another port", {{"Host", "127.0.0.1:" + p}, {"Origin", "http://127.0.0.1:" + other}}, 403},
      {"https Origin", {{"Host", "127.0.0.1:" + p}, {"Origin", "https://127.0.0.1:" + p}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = exchange(port(), http::verb::get, "/index.html", c.headers);
    EXPECT_EQ(page.status, c.want);
    auto headers = c.headers;
    headers.push_back(token_header());
    auto called = exchange(port(), http::verb::post, "/call/AppVersion", headers, "[]");
    EXPECT_EQ(called.status, c.want);
    if (c.want == 403) {
      EXPECT_EQ(called.body.find("0.18.6"), std::string::npos);
    }
  }
}

TEST_F(BrowserServerTest, ServesPageFilesWithTheirTypes) {
  struct Case {
    const char* target;
    int status;
    std::string type;
    std::string body;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<!doctype html><p>tavik</p>"},
      {"/index.html", 200, "text/html; charset=utf-8", "<!doctype html><p>tavik</p>"},
      {"/index.html?x=1", 200, "text/html; charset=utf-8", "<!doctype html><p>tavik</p>"},
      {"/app.js", 200, "text/javascript; charset=utf-8", "console.log(1);"},
      {"/style.css", 200, "text/css; charset=utf-8", "body{}"},
      {"/pictures/mark.svg", 200, "image/svg+xml", "<svg/>"},
      {"/tavik-bridge.js", 200, "text/javascript; charset=utf-8", std::string(bridge_script())},
      {"/missing.js", 404, "application/json", R"({"error":"not found"})"},
      {"/../index.html", 404, "application/json", R"({"error":"not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = exchange(port(), http::verb::get, c.target, {host_header()});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.type, c.type);
    EXPECT_EQ(reply.body, c.body);
  }
  EXPECT_EQ(exchange(port(), http::verb::post, "/index.html", {host_header()}, "x").status, 405);
  auto head = exchange(port(), http::verb::head, "/app.js", {host_header()});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(BrowserServerTest, CallOutcomes) {
  const std::string kNotArray = "arguments must be a JSON array nested at most 64 deep";
  struct Case {
    const char* name;
    std::string method, body;
    int status;
    Json want;
  } cases[] = {
      {"result", "Echo", R"(["hi"])", 200, {{"result", "hi"}}},
      {"method error", "Fail", "[]", 200, {{"error", "connect: no nodes"}}},
      {"unknown method", "Nope", "[]", 404, {{"error", "unknown method \"Nope\""}}},
      {"name that is no method name", "App%2FVersion", "[]", 404, {{"error", "unknown method \"App%2FVersion\""}}},
      {"wrong count", "Echo", "[]", 200, {{"error", "want 1 argument(s), got 0"}}},
      {"wrong type", "Echo", "[1]", 200, {{"error", "argument 1: want string, got number"}}},
      {"object body", "Echo", R"({"a":1})", 400, {{"error", kNotArray}}},
      {"not JSON", "Echo", "[\"hi\"", 400, {{"error", kNotArray}}},
      {"empty body", "Echo", "", 400, {{"error", kNotArray}}},
      // Half a million levels would overflow a worker's stack when copied.
      {"nested too deep", "Echo", std::string(500000, '[') + std::string(500000, ']'), 400, {{"error", kNotArray}}},
      {"nested one level too deep", "Echo", std::string(65, '[') + std::string(65, ']'), 400, {{"error", kNotArray}}},
      {"nested at the limit",
       "Echo",
       std::string(64, '[') + std::string(64, ']'),
       200,
       {{"error", "argument 1: want string, got array"}}},
      {"brackets inside a string",
       "Echo",
       "[\"" + std::string(100, '[') + "\\\"{\"]",
       200,
       {{"result", std::string(100, '[') + "\"{"}}},
      {"text cut inside a character", "CutLog", "[]", 200, {{"result", "abc\xef\xbf\xbd"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = call(c.method, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.type, "application/json");
    EXPECT_EQ(reply.json(), c.want);
  }
  EXPECT_EQ(exchange(port(), http::verb::get, "/call/AppVersion", {host_header(), token_header()}).status, 405);
}

TEST_F(BrowserServerTest, RequestSizeIsBounded) {
  // A body of exactly the limit is served.
  const std::size_t overhead = std::string(R"([""])").size();
  auto at_limit = call("Length", "[\"" + std::string(BrowserServer::kMaxBody - overhead, 'a') + "\"]");
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.json(), (Json{{"result", BrowserServer::kMaxBody - overhead}}));

  // A larger one is refused from its declared length, before it is read; so
  // are oversized headers.
  const std::string token_line = std::string(kTokenHeader) + ": " + server_->token() + "\r\n";
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"declared body over the limit", "POST /call/Length HTTP/1.1\r\nHost: " + host() + "\r\n" + token_line +
                                           "Content-Length: " + std::to_string(BrowserServer::kMaxBody + 1) +
                                           "\r\n\r\n[\"aaaa"},
      {"header over the limit", "POST /call/Echo HTTP/1.1\r\nHost: " + host() + "\r\n" + token_line + "X-Filler: " +
                                    std::string(64 * 1024, 'x') + "\r\nContent-Length: 5\r\n\r\n[\"x\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
    asio::write(socket, asio::buffer(c.request));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    EXPECT_EQ(res.result_int(), 413);
    EXPECT_FALSE(res.keep_alive());
  }
}

TEST_F(BrowserServerTest, SlowCallBlocksNoOtherCall) {
  auto slow = std::async(std::launch::async, [&] { return call("Slow", "[]"); });
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slow_started_; });
  }
  // While Slow holds a worker, other calls and page files are still answered.
  EXPECT_EQ(call("Echo", R"(["fast"])").json(), (Json{{"result", "fast"}}));
  EXPECT_EQ(exchange(port(), http::verb::get, "/app.js", {host_header()}).status, 200);
  {
    std::lock_guard lock(mu_);
    release_slow_ = true;
  }
  cv_.notify_all();
  EXPECT_EQ(slow.get().json(), (Json{{"result", "slow done"}}));
}

TEST_F(BrowserServerTest, KeepsAConnectionForSeveralRequests) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
  beast::flat_buffer buffer;
  for (std::string word : {"one", "two", "three"}) {
    http::request<http::string_body> req{http::verb::post, "/call/Echo", 11};
    req.set(http::field::host, host());
    req.set(kTokenHeader, server_->token());
    req.body() = Json::array({word}).dump();
    req.prepare_payload();
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    EXPECT_EQ(Json::parse(res.body()), (Json{{"result", word}}));
  }
}

// Browser mode's file dialogs: the page hands a picked file over and takes a
// saved one back, byte for byte, only with the token, each once.
TEST(BrowserServerFiles, PickedAndSavedFilesTravelWithTheToken) {
  ::tavik::testing::TempDir dir;
  Bindings bindings;
  std::map<std::string, std::string_view> assets;
  std::string folder;
  {
    FileExchange files(dir.path());
    BrowserServer server(bindings, assets, new_token().value(), &files);
    ASSERT_TRUE(server.start());
    const Header host{"Host", "127.0.0.1:" + std::to_string(server.port())};
    const Header token{std::string(kTokenHeader), server.token()};
    const std::string bytes("{\"a\":1}\0\xff\r\n binary", 18);

    EXPECT_EQ(exchange(server.port(), http::verb::post, "/file", {host}, bytes).status, 403);
    EXPECT_EQ(files.open().value(), "") << "nothing was handed over without the token";
    EXPECT_EQ(exchange(server.port(), http::verb::post, "/file", {host, token}, bytes).status, 200);
    const std::string picked = files.open().value();
    ASSERT_FALSE(picked.empty());
    EXPECT_EQ(base::read_file(picked).value(), bytes);
    folder = picked.substr(0, picked.rfind('/'));
    EXPECT_EQ(files.open().value(), "") << "an offer is taken once";
    EXPECT_FALSE(base::file_exists(picked)) << "the copy goes with the next dialog";

    EXPECT_EQ(exchange(server.port(), http::verb::get, "/file", {host, token}).status, 404) << "nothing saved yet";
    const std::string target = files.save("../elsewhere/bundle.json").value();
    EXPECT_EQ(target.substr(0, folder.size() + 1), folder + "/");
    ASSERT_TRUE(base::write_file(target, bytes));
    EXPECT_EQ(exchange(server.port(), http::verb::get, "/file", {host}).status, 403);
    auto saved = exchange(server.port(), http::verb::get, "/file", {host, token});
    EXPECT_EQ(saved.status, 200);
    EXPECT_EQ(saved.body, bytes);
    EXPECT_EQ(saved.file_name, "bundle.json");
    EXPECT_EQ(exchange(server.port(), http::verb::get, "/file", {host, token}).status, 404) << "taken once";
    EXPECT_FALSE(base::file_exists(target));
  }
  EXPECT_FALSE(base::file_exists(folder)) << "the folder goes with the exchange";

  // Without an exchange there is no /file at all.
  BrowserServer plain(bindings, assets, new_token().value());
  ASSERT_TRUE(plain.start());
  const Header host{"Host", "127.0.0.1:" + std::to_string(plain.port())};
  EXPECT_EQ(exchange(plain.port(), http::verb::get, "/file", {host, {std::string(kTokenHeader), plain.token()}}).status,
            404);
}

TEST(FileExchange, SavedNamesStayInsideTheFolder) {
  const std::pair<const char*, const char*> cases[] = {
      {"bundle.json", "bundle.json"},
      {"../x/bundle.json", "bundle.json"},
      {"/", "file"},
      {"..", "file"},
      {"", "file"},
      {"a/.", "file"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(plain_file_name(in), want) << in;
}

TEST(BrowserServerToken, IsFreshRandomHex) {
  auto a = new_token();
  auto b = new_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(BrowserServerUrl, CarriesTheTokenInTheFragment) {
  Bindings bindings;
  std::map<std::string, std::string_view> assets;
  BrowserServer server(bindings, assets, "00ff");
  ASSERT_TRUE(server.start().has_value());
  EXPECT_NE(server.port(), 0);
  EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(server.port()) + "/#token=00ff");
  server.stop();
  // Stopped means no longer listening.
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code err;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()), err);
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace tavik::shell
