// The TLS client decorator against a loopback OpenSSL server with a
// certificate made for the test.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <atomic>
#include <future>

#include "engine/io/dialer.h"
#include "engine/transport/tls.h"
#include "loopback.h"

namespace tavik::engine {
namespace {

struct TestCert {
  std::string cert_pem, key_pem;
};

// A self-signed P-256 certificate for `name`.
TestCert make_cert(const std::string& name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
  X509_set_pubkey(x, key);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x, subject);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, ("DNS:" + name).c_str());
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
  };
  TestCert c{pem([&](BIO* b) { PEM_write_bio_X509(b, x); }),
             pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

// TLS echo server choosing "h2" when offered.
class TlsEcho {
 public:
  explicit TlsEcho(const TestCert& cert) : ctx_(asio::ssl::context::tls_server) {
    ctx_.use_certificate_chain(asio::buffer(cert.cert_pem));
    ctx_.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(
        ctx_.native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
          for (unsigned i = 0; i < inlen; i += 1u + in[i])
            if (in[i] == 2 && std::memcmp(in + i + 1, "h2", 2) == 0) {
              *out = in + i + 1;
              *outlen = 2;
              return SSL_TLSEXT_ERR_OK;
            }
          return SSL_TLSEXT_ERR_NOACK;
        },
        nullptr);
    server_ = std::make_unique<enginetest::LoopbackServer>([this](tcp::socket s) -> awaitable<void> {
      asio::ssl::stream<tcp::socket> tls(std::move(s), ctx_);
      auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, use_nothrow);
      if (hec) co_return;
      if (SSL_session_reused(tls.native_handle())) ++reused_;
      std::vector<char> buf(65536);
      for (;;) {
        auto [ec, n] = co_await tls.async_read_some(asio::buffer(buf), use_nothrow);
        if (ec) break;
        auto [wec, wn] = co_await asio::async_write(tls, asio::buffer(buf.data(), n), use_nothrow);
        if (wec) break;
      }
      co_await tls.async_shutdown(use_nothrow);
    });
  }
  std::uint16_t port() const { return server_->port(); }
  // Handshakes that resumed a session; each server has its own ticket key.
  int reused() const { return reused_; }

 private:
  std::atomic<int> reused_{0};
  asio::ssl::context ctx_;
  std::unique_ptr<enginetest::LoopbackServer> server_;
};

// Runs `body` as a coroutine on a fresh io_context and waits for it.
template <class F>
auto run(F body) {
  asio::io_context io;
  auto future = asio::co_spawn(io, body(), asio::use_future);
  io.run();
  return future.get();
}

TEST(TlsClient, VerifiesPinsNamesAndCarriesData) {
  TestCert cert = make_cert("node.test");
  TestCert other = make_cert("node.test");
  TlsEcho server(cert);
  Target to = Target::ip(asio::ip::make_address("127.0.0.1"), server.port());

  struct Case {
    std::string name;
    TlsClientConfig config;
    bool ok;
  };
  const Case cases[] = {
      {"pinned certificate",
       {.enabled = true, .server_name = "node.test", .alpn = {"h2", "http/1.1"}, .certificate = {cert.cert_pem}},
       true},
      {"system trust store refuses a self-signed server", {.enabled = true, .server_name = "node.test"}, false},
      {"pinned, but the name does not match",
       {.enabled = true, .server_name = "else.test", .certificate = {cert.cert_pem}},
       false},
      {"another certificate pinned",
       {.enabled = true, .server_name = "node.test", .certificate = {other.cert_pem}},
       false},
      {"insecure", {.enabled = true, .server_name = "else.test", .insecure = true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = TlsClient::create(c.config);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    std::string result = run([&]() -> awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      Dialer dialer(ex, DialOptions{});
      auto tcp = co_await dialer.dial(to);
      if (!tcp) co_return "dial: " + tcp.error().message();
      auto tls = co_await (*client)->handshake(std::move(*tcp));
      if (!tls) co_return tls.error().message();
      std::string alpn = (*tls)->alpn();
      co_await (*tls)->write(asio::buffer(std::string("hello tls")));
      char buf[9];
      error_code ec = co_await read_exact(**tls, asio::buffer(buf));
      if (ec) co_return "read: " + ec.message();
      co_return "ok " + alpn + " " + std::string(buf, 9);
    });
    if (c.ok) {
      EXPECT_TRUE(result.starts_with("ok ")) << result;
      EXPECT_TRUE(result.ends_with(" hello tls")) << result;
      if (!c.config.alpn.empty()) {
        EXPECT_EQ(result, "ok h2 hello tls");
      }
    } else {
      EXPECT_TRUE(result.starts_with("tls handshake: ")) << result;
    }
  }
}

// Reading and writing at once through one TLS stream, 16 MiB each way.
TEST(TlsClient, FullDuplexBulk) {
  TestCert cert = make_cert("node.test");
  TlsEcho server(cert);
  auto client = TlsClient::create({.enabled = true, .server_name = "node.test", .certificate = {cert.cert_pem}});
  ASSERT_TRUE(client.has_value());
  constexpr std::size_t kSize = 16u << 20;
  auto [sent, received, bad] = run([&]() -> awaitable<std::tuple<std::size_t, std::size_t, std::size_t>> {
    auto ex = co_await asio::this_coro::executor;
    Dialer dialer(ex, DialOptions{});
    auto tcp = co_await dialer.dial(Target::ip(asio::ip::make_address("127.0.0.1"), server.port()));
    auto tls = co_await (*client)->handshake(std::move(*tcp));
    if (!tls) co_return std::tuple<std::size_t, std::size_t, std::size_t>{0, 0, 1};
    Stream& s = **tls;
    std::size_t out = 0, in = 0, wrong = 0;
    auto writer = [&]() -> awaitable<void> {
      std::vector<char> chunk(100000);
      while (out < kSize) {
        std::size_t n = std::min(chunk.size(), kSize - out);
        for (std::size_t i = 0; i < n; ++i) chunk[i] = enginetest::pattern(out + i);
        error_code ec = co_await s.write(asio::buffer(chunk.data(), n));
        if (ec) co_return;
        out += n;
      }
    };
    auto reader = [&]() -> awaitable<void> {
      std::vector<char> buf(70000);
      while (in < kSize) {
        ReadResult r = co_await s.read_some(asio::buffer(buf));
        if (r.error) co_return;
        for (std::size_t i = 0; i < r.size; ++i) wrong += buf[i] != enginetest::pattern(in + i);
        in += r.size;
      }
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (writer() && reader());
    co_return std::tuple{out, in, wrong};
  });
  EXPECT_EQ(sent, kSize);
  EXPECT_EQ(received, kSize);
  EXPECT_EQ(bad, 0u);
}

// Session resumption on both engines: the second connection resumes; a
// restarted server (a new ticket key) refuses the ticket and gets a full
// handshake, whose certificate is checked: a server whose certificate no
// longer passes fails though a ticket was held; an expired ticket is not
// offered.
TEST(TlsClient, ResumesSessionsOnBothEngines) {
  TestCert cert = make_cert("node.test");
  TestCert other = make_cert("node.test");
  struct Engine {
    std::string name;
    bool own;
    std::string fingerprint;
  };
  const Engine engines[] = {
      {"OpenSSL", false, ""}, {"own client, chrome", true, "chrome"}, {"own client, firefox", true, "firefox"}};
  // One connection with an echo, so that the tickets sent after the handshake arrive.
  auto visit = [](TlsClient& client, std::uint16_t port, std::string name = {}) {
    return run([&]() -> awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      Dialer dialer(ex, DialOptions{});
      auto tcp = co_await dialer.dial(Target::ip(asio::ip::make_address("127.0.0.1"), port));
      if (!tcp) co_return "dial: " + tcp.error().message();
      auto tls = co_await client.handshake(std::move(*tcp), name);
      if (!tls) co_return tls.error().message();
      co_await (*tls)->write(asio::buffer(std::string("ping")));
      char buf[4];
      error_code ec = co_await read_exact(**tls, asio::buffer(buf));
      if (ec) co_return "read: " + ec.message();
      co_return (*tls)->resumed() ? "resumed" : "full";
    });
  };
  for (const auto& e : engines) {
    SCOPED_TRACE(e.name);
    base::ManualClock clock;
    TlsClientConfig config{.enabled = true,
                           .server_name = "node.test",
                           .certificate = {cert.cert_pem},
                           .utls = e.own,
                           .utls_fingerprint = e.fingerprint,
                           .peer = "node.test:443",
                           .clock = &clock};
    auto client = TlsClient::create(config);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    TlsClient& c = **client;
    {
      TlsEcho server(cert);
      EXPECT_EQ(visit(c, server.port()), "full");
      EXPECT_GE(c.held_sessions(), 1u);
      EXPECT_EQ(visit(c, server.port()), "resumed");
      EXPECT_EQ(visit(c, server.port()), "resumed");
      EXPECT_EQ(server.reused(), 2);
    }
    {
      TlsEcho restarted(cert);
      ASSERT_GE(c.held_sessions(), 1u);
      EXPECT_EQ(visit(c, restarted.port()), "full");
      EXPECT_EQ(restarted.reused(), 0);
      // Past the ticket's lifetime (OpenSSL's servers say two hours) nothing is offered.
      ASSERT_GE(c.held_sessions(), 1u);
      clock.advance(std::chrono::seconds(7201));
      EXPECT_EQ(visit(c, restarted.port()), "full");
      EXPECT_EQ(restarted.reused(), 0);
    }
    {
      TlsEcho impostor(other);
      ASSERT_GE(c.held_sessions(), 1u);
      std::string result = visit(c, impostor.port());
      EXPECT_TRUE(result.starts_with("tls")) << result;
      EXPECT_EQ(impostor.reused(), 0);
    }
    // Tickets are kept per server name: another name (the same server,
    // whose certificate also carries it) gets none of them.
    TlsEcho server(cert);
    ASSERT_GE(c.held_sessions(), 1u);
    EXPECT_EQ(visit(c, server.port(), "NODE.test"), "full");
    EXPECT_EQ(visit(c, server.port(), "NODE.test"), "resumed");
    EXPECT_EQ(server.reused(), 1);
  }
}

}  // namespace
}  // namespace tavik::engine
