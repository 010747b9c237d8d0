// The bridge against real origins: Debian's nginx on loopback, started here
// with its own configuration, serving TLS test sites whose keys are made for
// the run (one pinned, one not), and the bridge serving on loopback in front.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>

#include "altls/bridge/bridge.h"
#include "altls/pins/errors.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace tavik::altls::bridge {
namespace {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

std::string shellOut(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << command;
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

struct TestKey {
  std::string crt, key, digest;
};

// A P-256 key and self-signed certificate made by the openssl tool; its pin
// is computed by the tool chain a site owner would use.
TestKey makeKey(const testing::TempDir& dir, const std::string& stem, const std::string& cn) {
  TestKey k{dir.file(stem + ".crt"), dir.file(stem + ".key"), ""};
  shellOut("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + k.key + " -out " +
           k.crt + " -subj /CN=" + cn + " -days 2 2>/dev/null");
  k.digest = shellOut("openssl x509 -in " + k.crt + " -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum")
                 .substr(0, 64);
  return k;
}

// Test sites: "good" presents the pinned key (HSTS, absolute self links, a
// header echo, a body sink), "wrong" presents another key.
class NginxOrigins {
 public:
  NginxOrigins() : good_port(testing::freePort()), wrong_port(testing::freePort()), sink_port(testing::freePort()) {
    pinned = makeKey(dir, "pinned", "site.zarn");
    other = makeKey(dir, "other", "wrong.zarn");
    writeSites();
    writeConfig();
    const std::string nginx = "/usr/sbin/nginx";
    std::vector<std::string> args = {
        nginx, "-p", dir.path(), "-c", dir.file("nginx.conf"), "-e", dir.file("error.log"), "-g", "daemon off;"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {  // nginx goes when the test process goes, even on a crash
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::execv(nginx.c_str(), argv.data());
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (pid > 0 && std::chrono::steady_clock::now() < deadline &&
           !(testing::canConnect(good_port) && testing::canConnect(wrong_port) && testing::canConnect(sink_port)))
      std::this_thread::sleep_for(20ms);
  }
  ~NginxOrigins() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  bool running() const { return pid > 0 && testing::canConnect(good_port) && testing::canConnect(wrong_port); }

  // The access log, once it holds a line with `marker`.
  std::string accessLogWith(const std::string& marker) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string log;
    while (std::chrono::steady_clock::now() < deadline) {
      log = readFile(dir.file("access.log"));
      if (log.find(marker) != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    return log;
  }

  // The connection number nginx logged for the request of `uri`.
  std::string connectionOf(const std::string& uri) const {
    std::istringstream lines(accessLogWith(" " + uri + " "));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string conn, requests, method, logged;
      words >> conn >> requests >> method >> logged;
      if (logged == uri) return conn;
    }
    return "(not logged)";
  }

  testing::TempDir dir;
  int good_port, wrong_port, sink_port;
  TestKey pinned, other;
  pid_t pid = -1;
  std::string index_html;

 private:
  void writeSites() {
    const std::string root = dir.file("site");
    std::filesystem::create_directories(root);
    index_html =
        "<!DOCTYPE html><html><head><title>site</title></head><body>\n"
        "<a href=\"HTTPS://SITE.ZARN/one\">1</a> <a href='https://site.zarn/two'>2</a>\n"
        "<img src=https://Site.Zarn/three> <a href=\"https://site.zarn/four\">4</a>\n</body></html>\n";
    writeFile(root + "/index.html", index_html);
    writeFile(root + "/short.html", "<p>short</p>");
    writeFile(root + "/exact.html", patterned(65536));
    writeFile(root + "/long.html", patterned(200001));
    writeFile(root + "/blob.bin", patterned(300000));
  }
  static std::string patterned(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
  }
  void writeConfig() {
    const std::string d = dir.path();
    std::string c;
    if (::geteuid() == 0) c += "user root;\n";  // the workers read the sites in this private folder
    c += "worker_processes 1;\npid " + d + "/nginx.pid;\nevents { worker_connections 128; }\nhttp {\n";
    c += "  log_format bridge escape=json '$connection $connection_requests $request_method $request_uri "
         "[$request_body]';\n";
    c += "  access_log " + d + "/access.log bridge;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      c += std::string("  ") + t + "_temp_path " + d + "/" + t + "_temp;\n";
    c += "  types { text/html html; application/octet-stream bin; }\n  default_type text/plain;\n";
    c += "  keepalive_timeout 300s;\n  keepalive_requests 10000;\n";
    c += "  server {\n    listen 127.0.0.1:" + std::to_string(good_port) + " ssl;\n";
    c += "    ssl_certificate " + pinned.crt + ";\n    ssl_certificate_key " + pinned.key + ";\n";
    c += "    root " + d + "/site;\n";
    c += "    add_header Strict-Transport-Security \"max-age=63072000\" always;\n";
    c += "    location = /headers { return 200 \"host=$http_host\\nxfp=$http_x_forwarded_proto\\n"
         "xff=$http_x_forwarded_for\\nte=$http_te\\nupgrade=$http_upgrade\\nkeep-alive=$http_keep_alive\\n"
         "proxy-authorization=$http_proxy_authorization\\ntrailer=$http_trailer\\nx-hop=$http_x_hop\\n"
         "x-end=$http_x_end\\n\"; }\n";
    c += "    location = /hop { add_header Keep-Alive \"timeout=99\"; add_header Upgrade h2c; "
         "add_header Proxy-Authenticate Basic; add_header Trailer X-T; add_header X-End kept; return 200 \"hop\\n\"; "
         "}\n";
    c += "    location = /echo { proxy_pass http://127.0.0.1:" + std::to_string(sink_port) + "; }\n";
    c += "  }\n";
    c += "  server {\n    listen 127.0.0.1:" + std::to_string(wrong_port) + " ssl;\n";
    c += "    ssl_certificate " + other.crt + ";\n    ssl_certificate_key " + other.key + ";\n";
    c += "    root " + d + "/site;\n  }\n";
    c += "  server {\n    listen 127.0.0.1:" + std::to_string(sink_port) + ";\n    access_log off;\n";
    c += "    location / { return 200 \"sunk\\n\"; }\n  }\n}\n";
    writeFile(d + "/nginx.conf", c);
  }
};

// Pins or an error per name, as a resolver or the chain would give them.
class TablePins : public pins::PinSource {
 public:
  void set(const std::string& name, base::Result<pins::PinSet> answer) {
    std::lock_guard lock(mu_);
    answers_.insert_or_assign(name, std::move(answer));
  }
  base::Result<pins::PinSet> PinsFor(const pins::Context&, std::string_view name) override {
    std::lock_guard lock(mu_);
    auto it = answers_.find(std::string(name));
    return it == answers_.end() ? base::Result<pins::PinSet>(pins::PinSet{}) : it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, base::Result<pins::PinSet>> answers_;
};

struct Answer {
  std::string raw;
  unsigned status = 0;
  http::fields fields;
  std::string body;
  bool complete = false;  // one whole answer, and the bridge closed the connection after it
  bool closed = false;
};

// Sends raw bytes to the bridge, reads until it closes, parses one answer.
Answer askBridge(int port, const std::string& request, bool head = false) {
  Answer a;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) a.raw.append(buf, static_cast<std::size_t>(n));
    a.closed = n == 0;  // not the receive time-out: the bridge honoured "Connection: close"
  }
  ::close(fd);
  http::response_parser<http::string_body> p;
  p.eager(true);
  p.body_limit(boost::none);
  if (head) p.skip(true);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (!ec && !p.is_done() && used < a.raw.size())
    used += p.put(asio::buffer(a.raw.data() + used, a.raw.size() - used), ec);
  if (!ec && !p.is_done() && p.got_some()) p.put_eof(ec);  // nothing received: no answer
  a.complete = a.closed && !ec && p.is_done();
  if (p.is_header_done()) {
    a.status = p.get().result_int();
    a.fields = p.get().base();
    a.body = p.get().body();
  }
  return a;
}

std::string get(std::string_view path, std::string_view host = "site.zarn", std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n" + std::string(extra) +
         "Connection: close\r\n\r\n";
}

class BridgeOverNginx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { origins_ = new NginxOrigins(); }
  static void TearDownTestSuite() {
    delete origins_;
    origins_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(origins_->running()) << "nginx did not start: " << readFile(origins_->dir.file("error.log"));
    pins_.set("site.zarn", pins::PinSet{{origins_->pinned.digest}, {}});
    bridge_.Pins = &pins_;
    bridge_.OriginAddr = [this](const pins::Context&, std::string_view name) -> base::Result<std::string> {
      std::lock_guard lock(mu_);
      auto it = addrs_.find(std::string(name));
      if (it == addrs_.end()) return base::fail("no test address for " + std::string(name));
      return it->second;
    };
    addrs_["site.zarn"] = "127.0.0.1:" + std::to_string(origins_->good_port);
    addrs_["wrong.zarn"] = "127.0.0.1:" + std::to_string(origins_->wrong_port);
    addrs_["down.zarn"] = "127.0.0.1:" + std::to_string(testing::freePort());
    bridge_.OnVerified = [this](std::string_view name, const pins::PinSet& p) {
      std::lock_guard lock(mu_);
      verified_.push_back(std::string(name) + " " + p.String());
    };
    bridge_.OnError = [this](std::string_view name, const base::Error& e) {
      std::lock_guard lock(mu_);
      errors_.push_back({std::string(name), e});
    };
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, serveHTTP(acceptor_, bridge_), asio::detached);
    runner_ = std::jthread([this] { io_.run(); });
  }

  void TearDown() override {
    asio::post(io_, [this] { acceptor_.close(); });
    io_.stop();
    if (runner_.joinable()) runner_.join();
  }

  std::vector<std::pair<std::string, base::Error>> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  std::vector<std::string> verified() {
    std::lock_guard lock(mu_);
    return verified_;
  }

  static NginxOrigins* origins_;
  base::ManualClock clock_;
  TablePins pins_;
  std::mutex mu_;
  std::map<std::string, std::string> addrs_;
  std::vector<std::string> verified_;
  std::vector<std::pair<std::string, base::Error>> errors_;
  asio::io_context io_;
  Bridge bridge_{clock_};
  asio::ip::tcp::acceptor acceptor_{io_};
  int port_ = 0;
  std::jthread runner_;
};
NginxOrigins* BridgeOverNginx::origins_ = nullptr;

TEST_F(BridgeOverNginx, DeliversAVerifiedPageUnchangedWithoutHsts) {
  // The origin does send HSTS: seen by curl straight from nginx.
  const std::string direct =
      shellOut("curl -sk -D - -o /dev/null https://127.0.0.1:" + std::to_string(origins_->good_port) + "/");
  EXPECT_NE(direct.find("Strict-Transport-Security"), std::string::npos) << direct;

  const auto a = askBridge(port_, get("/"));
  ASSERT_TRUE(a.complete) << a.raw;
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, origins_->index_html);
  EXPECT_EQ(a.fields.count(http::field::strict_transport_security), 0u);
  EXPECT_EQ(verified(), std::vector<std::string>{"site.zarn " + origins_->pinned.digest});
  const auto errs = errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].first, "site.zarn");
  EXPECT_TRUE(errs[0].second.is(pins::ErrAbsoluteLinks));
  EXPECT_EQ(errs[0].second.message(),
            "altls: the page links to itself with absolute https:// URLs (e.g. HTTPS://SITE.ZARN/one, "
            "https://site.zarn/two, https://Site.Zarn/three)");
}

TEST_F(BridgeOverNginx, BodiesArriveWholeWhateverTheirSize) {
  struct Case {
    const char* path;
    bool head;
  };
  const Case cases[] = {
      {"/short.html", false}, {"/exact.html", false}, {"/long.html", false}, {"/blob.bin", false}, {"/blob.bin", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.head ? " HEAD" : ""));
    const std::string want = readFile(origins_->dir.file("site") + c.path);
    std::string request = get(c.path);
    if (c.head) request.replace(0, 3, "HEAD");
    const auto a = askBridge(port_, request, c.head);
    ASSERT_TRUE(a.complete) << a.raw.substr(0, 300);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.fields[http::field::content_length], std::to_string(want.size()));
    EXPECT_EQ(a.body, c.head ? std::string() : want);
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(BridgeOverNginx, EveryFailureKindGetsItsPage) {
  struct Case {
    const char* name;
    std::string host;
    std::optional<base::Result<pins::PinSet>> pins;  // for the host; none: published as the good key
    bool stale;
    const char* title;
    std::string footnote;
  };
  const pins::PinSet good{{origins_->pinned.digest}, {}};
  const Case cases[] = {
      {"no host", "", std::nullopt, false, "No key fingerprint published for this name",
       "this zarn name has published no TLS key fingerprint: the request carried no site name"},
      {"only a port", ":8080", std::nullopt, false, "No key fingerprint published for this name",
       "the request carried no site name"},
      {"nothing published", "nopin.zarn", pins::PinSet{}, false, "No key fingerprint published for this name",
       "this zarn name has published no TLS key fingerprint: nopin.zarn"},
      {"nothing published, zones stale", "nopin.zarn", pins::PinSet{}, true,
       "This app needs an update to open this site", "nopin.zarn"},
      {"another key", "wrong.zarn", good, false, "This is not the site it claims to be",
       "the site presented a key that does not match the one published on-chain (presented " + origins_->other.digest +
           ", pinned " + origins_->pinned.digest + ")"},
      {"origin down", "down.zarn", good, false, "The site did not answer", "the site did not answer: "},
      {"resolver down", "rd.zarn", base::fail(pins::wrapf(pins::ErrResolverDown, "%w: cannot reach it")), false,
       "This name could not be looked up", "the zarn resolver did not answer: cannot reach it"},
      {"name unknown", "nu.zarn", base::fail(pins::error(pins::ErrNameUnknown)), false, "This name did not resolve",
       "this name did not resolve in the zarn namespace"},
      {"chain unsettled", "cu.zarn", base::fail(pins::wrapf(pins::ErrChainUnsettled, "%w: 1 of 3")), false,
       "This name could not be checked against the chain", "1 of 3"},
      {"anything else", "x.zarn", base::fail(base::Error("odd & <failure>")), false, "This site could not be verified",
       "odd &amp; &lt;failure&gt;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pins) pins_.set(c.host, *c.pins);
    bridge_.ZoneListStale = c.stale;
    const auto before = errors().size();
    const auto a = askBridge(port_, get("/", c.host));
    ASSERT_TRUE(a.complete) << a.raw;
    EXPECT_EQ(a.status, 502u);
    EXPECT_EQ(a.fields[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(a.fields[http::field::cache_control], "no-store");
    EXPECT_NE(a.body.find("<h1>" + std::string(c.title) + "</h1>"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find(c.footnote), std::string::npos) << a.body;
    EXPECT_EQ(errors().size(), before + 1);
  }
  bridge_.ZoneListStale = false;
}

TEST_F(BridgeOverNginx, HopByHopFieldsStayOnTheirHop) {
  const auto a = askBridge(port_, get("/headers", "Site.Zarn.:8080",
                                      "TE: trailers\r\nUpgrade: websocket\r\nKeep-Alive: timeout=5\r\n"
                                      "Proxy-Authorization: Basic eDp5\r\nTrailer: X-Sum\r\nX-Hop: secret\r\n"
                                      "Connection: X-Hop\r\nX-End: e2e\r\nX-Forwarded-For: 203.0.113.9\r\n"
                                      "X-Forwarded-Proto: http\r\n"));
  ASSERT_TRUE(a.complete) << a.raw;
  ASSERT_EQ(a.status, 200u);
  struct Row {
    const char* seen_at_origin;
  };
  const Row rows[] = {{"host=site.zarn\n"}, {"xfp=https\n"},   {"xff=\n"},     {"te=\n"},
                      {"upgrade=\n"},       {"keep-alive=\n"}, {"trailer=\n"}, {"proxy-authorization=\n"},
                      {"x-hop=\n"},         {"x-end=e2e\n"}};
  for (const auto& r : rows) EXPECT_NE(a.body.find(r.seen_at_origin), std::string::npos) << r.seen_at_origin << a.body;

  const auto hop = askBridge(port_, get("/hop"));
  ASSERT_TRUE(hop.complete) << hop.raw;
  for (const char* gone : {"Keep-Alive", "Upgrade", "Proxy-Authenticate", "Trailer"})
    EXPECT_EQ(hop.fields.count(gone), 0u) << gone << "\n" << hop.raw;
  EXPECT_EQ(hop.fields["X-End"], "kept");
}

TEST_F(BridgeOverNginx, RequestBodiesAreReframed) {
  struct Case {
    const char* name;
    std::string request;
    const char* logged;
  };
  const Case cases[] = {
      {"chunked",
       "POST /echo?c=1 HTTP/1.1\r\nHost: site.zarn\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "/echo?c=1 [hello world]"},
      {"length", "POST /echo?c=2 HTTP/1.1\r\nHost: site.zarn\r\nContent-Length: 7\r\nConnection: close\r\n\r\nsized!!",
       "/echo?c=2 [sized!!]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = askBridge(port_, c.request);
    ASSERT_TRUE(a.complete) << a.raw;
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, "sunk\n");
    EXPECT_NE(origins_->accessLogWith(c.logged).find(c.logged), std::string::npos);
  }
}

TEST_F(BridgeOverNginx, RequestsThatReadTwoWaysAreRefused) {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: site.zarn\r\n\r\n";
  const std::string cases[] = {
      "POST /outer HTTP/1.1\r\nHost: site.zarn\r\nContent-Length: 45\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
          smuggled,
      "POST /outer HTTP/1.1\r\nHost: site.zarn\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n" +
          smuggled,
      "POST /outer HTTP/1.1\r\nHost: site.zarn\r\nContent-Length: 0\r\nContent-Length: 42\r\n\r\n" + smuggled,
      "POST /outer HTTP/1.1\r\nHost: site.zarn\r\nContent-Length: 0, 42\r\n\r\n" + smuggled,
      "POST /outer HTTP/1.1\r\nHost: site.zarn\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled,
      "POST /outer HTTP/1.1\r\nHost: site.zarn\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n"
      "0\r\n\r\n" +
          smuggled,
      "POST /outer HTTP/1.1\r\nHost: site.zarn\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n" + smuggled,
      "POST /outer HTTP/1.1\r\nHost: site.zarn\r\nContent-Length: -1\r\n\r\n" + smuggled,
  };
  for (const auto& request : cases) {
    SCOPED_TRACE(request.substr(0, request.find("\r\n\r\n")));
    const auto a = askBridge(port_, request);
    EXPECT_EQ(a.status, 400u) << a.raw;
    EXPECT_EQ(a.fields[http::field::connection], "close");
    EXPECT_EQ(a.raw.find("HTTP/1.1", 5), std::string::npos) << "a second answer: " << a.raw;
  }
  // Neither the outer nor the inner request ever reached the origin.
  ASSERT_EQ(askBridge(port_, get("/after-refusals")).status, 404u);
  const std::string after = origins_->accessLogWith("/after-refusals");
  EXPECT_NE(after.find("/after-refusals"), std::string::npos);
  EXPECT_EQ(after.find("/outer"), std::string::npos) << after;
  EXPECT_EQ(after.find("/smuggled"), std::string::npos) << after;
}

TEST_F(BridgeOverNginx, OriginConnectionsAreReusedUntilIdleOrNewPins) {
  struct Step {
    const char* uri;
    std::chrono::seconds advance;  // before the request
    bool new_pins;
    bool same_connection;  // as the previous step's
  };
  const Step steps[] = {
      {"/short.html?s=1", 0s, false, false}, {"/short.html?s=2", 0s, false, true},
      {"/short.html?s=3", 89s, false, true}, {"/short.html?s=4", 90s, false, false},
      {"/short.html?s=5", 1s, true, false},  {"/short.html?s=6", 1s, false, true},
  };
  std::string previous;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.uri);
    clock_.advance(s.advance);
    if (s.new_pins) pins_.set("site.zarn", pins::PinSet{{origins_->pinned.digest, std::string(64, 'f')}, {}});
    ASSERT_EQ(askBridge(port_, get(s.uri)).status, 200u);
    const std::string conn = origins_->connectionOf(s.uri);
    if (!previous.empty()) {
      EXPECT_EQ(conn == previous, s.same_connection) << conn << " after " << previous;
    }
    previous = conn;
  }
  EXPECT_EQ(verified().size(), 3u);
}

}  // namespace
}  // namespace tavik::altls::bridge

namespace tavik::altls::bridge {
namespace {

TEST_F(BridgeOverNginx, AStalledClientIsDroppedAtItsDeadline) {
  struct Case {
    const char* name;
    std::string sent;  // then nothing more
  };
  const Case cases[] = {
      {"nothing at all", ""},
      {"half a header", "GET / HTTP/1.1\r\nHost: site.zarn\r\n"},
      {"half a body", "POST /echo HTTP/1.1\r\nHost: site.zarn\r\nContent-Length: 100\r\n\r\nonly part"},
  };
  asio::post(io_, [this] {
    bridge_.Limits.header = 200ms;
    bridge_.Limits.body_read = 200ms;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = askBridge(port_, c.sent);  // returns when the bridge closes, or after 20 s
    EXPECT_TRUE(a.closed) << a.raw;
  }
}

}  // namespace
}  // namespace tavik::altls::bridge
