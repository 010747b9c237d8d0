// AnyTLS against the devnet AnyTLS server (anytls_server.py).
#include <sys/socket.h>
#include <cctype>
#include <fstream>
#include <algorithm>

#include "base/clock.h"
#include "engine/io/dialer.h"
#include "engine/outbound/anytls_session.h"
#include "engine/transport/tls.h"

#include "devnet_suite.h"

namespace tavik::engine {
namespace {

using nlohmann::json;
using namespace test::devnet;

constexpr const char* kAnytlsPassword = "devnet anytls password";
// A scheme of our own for the second server: the client must take it up.
constexpr const char* kAnytlsScheme = "stop=4\n0=40-60\n1=200-300\n2=300-400,c,300-400\n3=20-30";

class Anytls : public DevnetSuite {
 protected:
  static void SetUpTestSuite() {
    SetUpShared();
    ASSERT_TRUE(test::make_certificate(dir_->path(), "localhost").has_value());
    {
      std::ofstream(dir_->file("anytls.pw")) << kAnytlsPassword << "\n";
      std::ofstream(dir_->file("anytls.scheme")) << kAnytlsScheme << "\n";
    }
    std::vector<std::string> argv = {kPython,           devnet_script("anytls_server.py"),
                                     "--cert",          dir_->file("cert.pem"),
                                     "--key",           dir_->file("key.pem"),
                                     "--password-file", dir_->file("anytls.pw")};
    server_ = new Server(start_server(argv, dir_->file("anytls.log")));
    argv.insert(argv.end(), {"--padding-scheme", dir_->file("anytls.scheme"), "--log-records", "6"});
    scheme_server_ = new Server(start_server(argv, dir_->file("anytls-scheme.log")));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete scheme_server_;
    scheme_server_ = nullptr;
    TearDownShared();
  }

  void SetUp() override {
    ASSERT_NE(server_->port, 0) << "anytls_server.py did not start:\n" << server_->process->log();
    ASSERT_NE(scheme_server_->port, 0) << "anytls_server.py did not start:\n" << scheme_server_->process->log();
  }

  json anytls_outbound(const std::string& password, std::uint16_t port) const {
    json tls = {
        {"enabled", true}, {"server_name", "localhost"}, {"certificate", {test::read_text(dir_->file("cert.pem"))}}};
    return {{"type", "anytls"},    {"tag", "node-anytls"}, {"server", "127.0.0.1"},
            {"server_port", port}, {"password", password}, {"tls", tls}};
  }

  // Sessions made by hand, to look at them: TCP, TLS, then the session on top.
  anytls::SessionPool::Connect connector(std::uint16_t port, anytls::SessionConfig config) {
    auto tls = TlsClient::create(
        {.enabled = true, .server_name = "localhost", .certificate = {test::read_text(dir_->file("cert.pem"))}});
    EXPECT_TRUE(tls.has_value());
    std::shared_ptr<TlsClient> client = tls ? *tls : nullptr;
    auto ex = io_.get_executor();
    return [client, config, port, ex](std::uint64_t seq) -> awaitable<base::Result<std::shared_ptr<anytls::Session>>> {
      tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
      DialOptions options;
      auto sock = co_await connect_tcp(ex, ep, options);
      if (!sock) co_return base::fail(sock.error());
      auto secured = co_await client->handshake(std::make_unique<TcpStream>(std::move(*sock)));
      if (!secured) co_return base::fail(secured.error());
      co_return anytls::Session::start(std::move(*secured), config, seq);
    };
  }

  anytls::SessionConfig session_config(const std::string& password) {
    anytls::SessionConfig c;
    c.password_hash = anytls::password_hash(password);
    c.clock = &clock_;
    return c;
  }

  static Server* server_;
  static Server* scheme_server_;
  base::ManualClock clock_;
};

Server* Anytls::server_ = nullptr;
Server* Anytls::scheme_server_ = nullptr;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Sends `payload` on `stream` while reading the echo back; the stream is closed after.
awaitable<test::Exchange> anytls_echo(std::unique_ptr<Stream> stream, std::vector<std::uint8_t> payload) {
  using namespace asio::experimental::awaitable_operators;
  test::Exchange x;
  x.dialed = true;
  auto writer = [&]() -> awaitable<void> {
    for (std::size_t at = 0, step = 1000; at < payload.size(); at += step, step = step * 3 + 1) {
      error_code ec = co_await stream->write(asio::buffer(payload.data() + at, std::min(step, payload.size() - at)));
      if (ec) co_return;
    }
  };
  auto reader = [&]() -> awaitable<void> {
    std::vector<std::uint8_t> buf(20000);
    while (x.received.size() < payload.size()) {
      auto r = co_await stream->read_some(asio::buffer(buf));
      if (r.error) {
        x.read_error = r.error;
        co_return;
      }
      x.received.insert(x.received.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.size));
    }
  };
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, std::chrono::seconds(120));
  auto result = co_await ((writer() && reader()) || deadline.async_wait(use_nothrow));
  if (result.index() == 1) x.read_error = make_error(Errc::timed_out);
  stream->close();
  co_return x;
}

TEST_F(Anytls, CarriesSmallAndLargePayloadsBothWays) {
  auto sessions = [] { return count_of(server_->process->log(), "session: client"); };
  std::size_t before = sessions();
  auto out = build(anytls_outbound(kAnytlsPassword, server_->port));
  ASSERT_TRUE(out);
  out->start();  // the idle check's timer
  expect_echo(*out);
  out->close();
  // Nothing is left on the context: no session's reader or writer, no timer, no socket.
  io_.restart();
  io_.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(io_.stopped()) << "work outlived close()";
  // One after the other, the three transfers shared one session.
  EXPECT_TRUE(log_shows(*server_->process, "session: client")) << server_->process->log();
  EXPECT_EQ(sessions(), before + 1) << server_->process->log();
  EXPECT_EQ(server_->process->log().find("alert"), std::string::npos) << server_->process->log();
}

TEST_F(Anytls, SeveralConcurrentStreamsOverOneSession) {
  anytls::SessionPool pool({}, connector(server_->port, session_config(kAnytlsPassword)), clock_);
  std::vector<std::vector<std::uint8_t>> payloads;
  for (std::size_t n : {5u, 70'000u, 3'000'000u, 12'000'000u}) payloads.push_back(test::random_bytes(n));
  auto results = test::run<std::vector<test::Exchange>>(io_, [&]() -> awaitable<std::vector<test::Exchange>> {
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await pool.open_stream(echo_target());
    if (!first) co_return std::vector<test::Exchange>{};
    auto session = pool.sessions().front();
    std::vector<std::unique_ptr<Stream>> streams;
    streams.push_back(std::move(*first));
    for (int i = 1; i < 4; ++i) {
      auto s = session->open_stream(echo_target());
      if (!s) co_return std::vector<test::Exchange>{};
      streams.push_back(std::move(*s));
    }
    // Awaitables made first: GCC 12 garbles temporaries next to a co_await.
    auto e0 = anytls_echo(std::move(streams[0]), payloads[0]);
    auto e1 = anytls_echo(std::move(streams[1]), payloads[1]);
    auto e2 = anytls_echo(std::move(streams[2]), payloads[2]);
    auto e3 = anytls_echo(std::move(streams[3]), payloads[3]);
    auto all = co_await (std::move(e0) && std::move(e1) && std::move(e2) && std::move(e3));
    std::vector<test::Exchange> out;
    out.push_back(std::move(std::get<0>(all)));
    out.push_back(std::move(std::get<1>(all)));
    out.push_back(std::move(std::get<2>(all)));
    out.push_back(std::move(std::get<3>(all)));
    co_return out;
  });
  ASSERT_EQ(results.size(), payloads.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    EXPECT_FALSE(results[i].read_error) << results[i].read_error.message();
    EXPECT_TRUE(results[i].received == payloads[i]) << results[i].received.size() << " bytes";
  }
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.sessions().front()->peer_version(), 2);
  EXPECT_FALSE(pool.sessions().front()->error().has_value());
  pool.close();
}

// A closed stream leaves its session idle; the next stream reuses it. Idle
// sessions go after the idle time-out on the injected clock, except the
// newest `min_idle`.
TEST_F(Anytls, SessionReuseAndIdleCleanUp) {
  for (std::size_t min_idle : {0u, 1u}) {
    SCOPED_TRACE("min_idle " + std::to_string(min_idle));
    anytls::SessionPool pool({std::chrono::seconds(60), min_idle},
                             connector(server_->port, session_config(kAnytlsPassword)), clock_);
    auto payload = test::random_bytes(3000);
    std::vector<std::uint64_t> seqs;
    for (int round = 0; round < 3; ++round) {
      auto x = test::run<test::Exchange>(io_, [&]() -> awaitable<test::Exchange> {
        auto s = co_await pool.open_stream(echo_target());
        if (!s) co_return test::Exchange{s.error()};
        seqs.push_back(pool.sessions().back()->seq());
        auto x = co_await anytls_echo(std::move(*s), payload);
        co_return x;
      });
      ASSERT_TRUE(x.dialed) << x.dial_error.message();
      EXPECT_TRUE(x.received == payload);
      clock_.advance(std::chrono::seconds(10));
    }
    EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 1, 1}));
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool.idle_count(), 1u);
    auto session = pool.sessions().front();
    // Idle since the last stream closed, 10 s ago on the clock.
    pool.maintain(clock_.now() + std::chrono::seconds(49));
    EXPECT_EQ(pool.size(), 1u);
    pool.maintain(clock_.now() + std::chrono::seconds(50));
    EXPECT_EQ(pool.size(), min_idle);
    EXPECT_EQ(session->ended(), min_idle == 0);
    EXPECT_FALSE(session->error().has_value());
    pool.close();
    EXPECT_TRUE(session->ended());
  }
}

TEST_F(Anytls, WrongPasswordIsRefusedClearly) {
  anytls::SessionPool pool({}, connector(server_->port, session_config("not the password")), clock_);
  auto x = test::run<test::Exchange>(io_, [&]() -> awaitable<test::Exchange> {
    auto s = co_await pool.open_stream(echo_target());
    if (!s) co_return test::Exchange{s.error()};
    std::vector<std::uint8_t> payload = {1, 2, 3};
    auto x = co_await anytls_echo(std::move(*s), std::move(payload));
    co_return x;
  });
  // The server's close may come before the stream is opened (the open fails)
  // or after (the stream ends); either way nothing comes back.
  if (x.dialed) {
    EXPECT_TRUE(x.received.empty());
    EXPECT_EQ(x.read_error, make_error(Errc::auth_failed)) << x.read_error.message();
  } else {
    EXPECT_TRUE(x.dial_error.is(anytls::kRefused)) << x.dial_error.message();
  }
  ASSERT_EQ(pool.sessions().size(), 1u);
  auto session = pool.sessions().front();
  ASSERT_TRUE(session->error().has_value());
  EXPECT_TRUE(session->error()->is(anytls::kRefused));
  EXPECT_EQ(session->error()->message(),
            "anytls: the server closed the connection without answering (wrong password?)");
  pool.close();

  // Through the outbound: the stream ends at once, and the server keeps serving.
  auto out = build(anytls_outbound("not the password", server_->port));
  ASSERT_TRUE(out);
  expect_refused(*out);
  EXPECT_TRUE(log_shows(*server_->process, "refused: wrong password")) << server_->process->log();
  auto good = build(anytls_outbound(kAnytlsPassword, server_->port));
  ASSERT_TRUE(good);
  auto payload = test::random_bytes(1500);
  auto ok = test::run<test::Exchange>(io_, test::exchange(*good, echo_target(), payload, payload.size()));
  ASSERT_TRUE(ok.dialed) << ok.dial_error.message();
  EXPECT_TRUE(ok.received == payload);
  EXPECT_TRUE(server_->process->running());
}

// A target the server cannot reach fails that stream with the server's
// reason; the session goes on carrying other streams.
TEST_F(Anytls, UnreachableTargetFailsOnlyItsStream) {
  anytls::SessionPool pool({}, connector(server_->port, session_config(kAnytlsPassword)), clock_);
  std::uint16_t closed_port = test::free_port();  // nothing listens there
  auto payload = test::random_bytes(2000);
  auto xs = test::run<std::vector<test::Exchange>>(io_, [&]() -> awaitable<std::vector<test::Exchange>> {
    std::vector<test::Exchange> out;
    auto refused = co_await pool.open_stream(Target::from_host("127.0.0.1", closed_port));
    if (!refused) co_return out;
    std::vector<std::uint8_t> hello = {1, 2, 3};
    auto first = co_await anytls_echo(std::move(*refused), std::move(hello));
    out.push_back(std::move(first));
    auto next = co_await pool.open_stream(echo_target());
    if (!next) co_return out;
    auto second = co_await anytls_echo(std::move(*next), payload);
    out.push_back(std::move(second));
    co_return out;
  });
  ASSERT_EQ(xs.size(), 2u);
  EXPECT_TRUE(xs[0].received.empty());
  EXPECT_EQ(xs[0].read_error, asio::error::connection_refused) << xs[0].read_error.message();
  EXPECT_FALSE(xs[1].read_error) << xs[1].read_error.message();
  EXPECT_TRUE(xs[1].received == payload);
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_FALSE(pool.sessions().front()->ended());
  pool.close();
}

// The record sizes of each "first client records (plaintext bytes): [a, b, ...]" log line.
std::vector<std::vector<int>> anytls_first_records(const std::string& log) {
  std::vector<std::vector<int>> out;
  const std::string marker = "first client records (plaintext bytes): [";
  for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    std::vector<int> sizes;
    std::size_t pos = at + marker.size();
    while (pos < log.size() && log[pos] != ']') {
      if (std::isdigit(static_cast<unsigned char>(log[pos]))) {
        std::size_t used = 0;
        sizes.push_back(std::stoi(log.substr(pos), &used));
        pos += used;
      } else {
        ++pos;
      }
    }
    out.push_back(std::move(sizes));
  }
  return out;
}

// The server's own scheme differs from the default: its first session
// announces the default, later sessions announce the server's scheme.
TEST_F(Anytls, TakesUpTheServersPaddingScheme) {
  auto config = session_config(kAnytlsPassword);
  anytls::SessionPool pool({}, connector(scheme_server_->port, config), clock_);
  auto payload = test::random_bytes(5000);
  auto xs = test::run<std::vector<test::Exchange>>(io_, [&]() -> awaitable<std::vector<test::Exchange>> {
    std::vector<test::Exchange> out;
    auto s = co_await pool.open_stream(echo_target());
    if (!s) co_return out;
    auto first = co_await anytls_echo(std::move(*s), payload);
    out.push_back(std::move(first));
    // Two streams at once: the second needs a session of its own.
    auto a = co_await pool.open_stream(echo_target());
    auto b = co_await pool.open_stream(echo_target());
    if (!a || !b) co_return out;
    auto second = co_await anytls_echo(std::move(*b), payload);
    out.push_back(std::move(second));
    auto third = co_await anytls_echo(std::move(*a), payload);
    out.push_back(std::move(third));
    co_return out;
  });
  ASSERT_EQ(xs.size(), 3u);
  for (const auto& x : xs) EXPECT_TRUE(x.received == payload);
  ASSERT_EQ(pool.size(), 2u);
  EXPECT_EQ(config.padding->scheme->text(), kAnytlsScheme);
  pool.close();
  // The server logs the plaintext sizes of each session's first records.
  ASSERT_TRUE(log_shows(*scheme_server_->process, "padding scheme matches")) << scheme_server_->process->log();
  std::string log = scheme_server_->process->log();
  auto update = log.find("padding scheme update sent");
  auto matches = log.find("padding scheme matches");
  ASSERT_NE(update, std::string::npos) << log;
  EXPECT_LT(update, matches) << log;
  auto records = anytls_first_records(log);
  ASSERT_EQ(records.size(), 2u) << log;
  // Default scheme: authentication 34 + 30 bytes, then 100..400.
  ASSERT_GE(records[0].size(), 2u) << log;
  EXPECT_EQ(records[0][0], 64);
  EXPECT_TRUE(records[0][1] >= 100 && records[0][1] <= 400) << log;
  // The server's scheme: 34 + 40..60, then 200..300.
  ASSERT_GE(records[1].size(), 2u) << log;
  EXPECT_TRUE(records[1][0] >= 74 && records[1][0] <= 94) << log;
  EXPECT_TRUE(records[1][1] >= 200 && records[1][1] <= 300) << log;
}

}  // namespace
}  // namespace tavik::engine
