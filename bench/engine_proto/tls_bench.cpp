// Throughput of the TLS client's record layer, OpenSSL's and ours
// (transport/tls13_stream), over one loopback connection to an OpenSSL
// server (Asio's ssl::stream) on the same thread: relay-sized writes up
// (64 KiB), and relay-sized reads down. Both clients pay the same server, so
// the difference between the two rows is the client's.
//
// The cost of a new connection: TCP connect, handshake, a 64-byte echo and
// the close, client and server on one thread. "full" gives every connection
// a TlsClient that holds no ticket (made outside the timing), "resumed" one
// TlsClient warmed by an uncounted connection, so each connection resumes on
// a ticket from the one before; the server's side of a resumed handshake is
// cheaper too (no signature).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl.hpp>

#include "bench_identity.h"
#include "engine/core/config_object.h"
#include "engine/io/stream.h"
#include "engine/transport/tls.h"

namespace tavik::engine {
namespace {

namespace ssl = asio::ssl;

constexpr std::size_t kTlsBenchChunk = 64 * 1024;
constexpr std::size_t kTlsBenchVolume = 4 << 20;

struct TlsBenchPair {
  asio::io_context io;
  ssl::context server_ctx{ssl::context::tls_server};
  std::unique_ptr<ssl::stream<tcp::socket>> server;
  std::unique_ptr<TlsStream> client;
};

// Connects a client of the given kind ("openssl" or a fingerprint) to a fresh server.
std::unique_ptr<TlsBenchPair> connect_pair(const std::string& kind) {
  static const bench::BenchIdentity identity = bench::make_bench_identity();
  auto p = std::make_unique<TlsBenchPair>();
  p->server_ctx.set_options(ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_tlsv1_2);
  p->server_ctx.use_certificate_chain(asio::buffer(identity.cert_pem));
  p->server_ctx.use_private_key(asio::buffer(identity.key_pem), ssl::context::pem);
  tcp::acceptor acceptor(p->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  nlohmann::json block = {{"enabled", true}, {"server_name", "localhost"}, {"certificate", {identity.cert_pem}}};
  if (kind != "openssl") block["utls"] = {{"enabled", true}, {"fingerprint", kind}};
  ConfigObject o(block, "tls");
  auto config = parse_tls_client(o);
  if (!config) return nullptr;
  auto client = TlsClient::create(*config);
  if (!client) return nullptr;
  asio::co_spawn(
      p->io,
      [&]() -> awaitable<void> {
        auto [ec, s] = co_await acceptor.async_accept(use_nothrow);
        if (ec) co_return;
        p->server = std::make_unique<ssl::stream<tcp::socket>>(std::move(s), p->server_ctx);
        co_await p->server->async_handshake(ssl::stream_base::server, use_nothrow);
      },
      asio::detached);
  asio::co_spawn(
      p->io,
      [&]() -> awaitable<void> {
        tcp::socket s(p->io);
        co_await s.async_connect(acceptor.local_endpoint(), use_nothrow);
        auto tls = co_await (*client)->handshake(std::make_unique<TcpStream>(std::move(s)));
        if (tls) p->client = std::move(*tls);
      },
      asio::detached);
  p->io.run();
  if (!p->client || !p->server) return nullptr;
  return p;
}

void BM_TlsClientUpload(benchmark::State& state, const char* kind) {
  auto p = connect_pair(kind);
  if (!p) {
    state.SkipWithError("no TLS connection");
    return;
  }
  std::vector<std::uint8_t> out(kTlsBenchChunk, 0x5a), sink(kTlsBenchChunk);
  for (auto _ : state) {
    p->io.restart();
    asio::co_spawn(
        p->io,
        [&]() -> awaitable<void> {
          for (std::size_t sent = 0; sent < kTlsBenchVolume; sent += out.size()) {
            auto ec = co_await p->client->write(asio::buffer(out));
            if (ec) co_return;
          }
        },
        asio::detached);
    asio::co_spawn(
        p->io,
        [&]() -> awaitable<void> {
          std::size_t got = 0;
          while (got < kTlsBenchVolume) {
            auto [ec, n] = co_await p->server->async_read_some(asio::buffer(sink), use_nothrow);
            if (ec) co_return;
            got += n;
          }
        },
        asio::detached);
    p->io.run();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTlsBenchVolume));
}

void BM_TlsClientDownload(benchmark::State& state, const char* kind) {
  auto p = connect_pair(kind);
  if (!p) {
    state.SkipWithError("no TLS connection");
    return;
  }
  std::vector<std::uint8_t> out(kTlsBenchChunk, 0xa5), sink(kTlsBenchChunk);
  for (auto _ : state) {
    p->io.restart();
    asio::co_spawn(
        p->io,
        [&]() -> awaitable<void> {
          for (std::size_t sent = 0; sent < kTlsBenchVolume; sent += out.size()) {
            auto [ec, n] = co_await asio::async_write(*p->server, asio::buffer(out), use_nothrow);
            if (ec) co_return;
          }
        },
        asio::detached);
    asio::co_spawn(
        p->io,
        [&]() -> awaitable<void> {
          std::size_t got = 0;
          while (got < kTlsBenchVolume) {
            auto r = co_await p->client->read_some(asio::buffer(sink));
            if (r.error) co_return;
            got += r.size;
          }
        },
        asio::detached);
    p->io.run();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTlsBenchVolume));
}

std::shared_ptr<TlsClient> bench_tls_client(const std::string& kind, const std::string& cert_pem) {
  nlohmann::json block = {{"enabled", true}, {"server_name", "localhost"}, {"certificate", {cert_pem}}};
  if (kind != "openssl") block["utls"] = {{"enabled", true}, {"fingerprint", kind}};
  ConfigObject o(block, "tls");
  auto config = parse_tls_client(o);
  if (!config) return nullptr;
  config->peer = "127.0.0.1:bench";
  auto client = TlsClient::create(*config);
  return client ? *client : nullptr;
}

// One connection: handshake, 64 bytes there and back, close. False on any
// failure; `resumed` says whether the handshake resumed a session.
bool bench_one_connection(asio::io_context& io, ssl::context& server_ctx, tcp::acceptor& acceptor, TlsClient& client,
                          bool& resumed) {
  bool served = false, echoed = false;
  resumed = false;
  io.restart();
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto [ec, s] = co_await acceptor.async_accept(use_nothrow);
        if (ec) co_return;
        s.set_option(tcp::no_delay(true));
        ssl::stream<tcp::socket> server(std::move(s), server_ctx);
        auto [hec] = co_await server.async_handshake(ssl::stream_base::server, use_nothrow);
        if (hec) co_return;
        char buf[64];
        auto [rec, rn] = co_await asio::async_read(server, asio::buffer(buf), use_nothrow);
        if (rec) co_return;
        auto [wec, wn] = co_await asio::async_write(server, asio::buffer(buf), use_nothrow);
        served = !wec;
        // Wait for the client's close, so no ticket write meets a closed socket.
        co_await server.async_read_some(asio::buffer(buf), use_nothrow);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        tcp::socket s(io);
        auto [cec] = co_await s.async_connect(acceptor.local_endpoint(), use_nothrow);
        if (cec) co_return;
        s.set_option(tcp::no_delay(true));
        auto tls = co_await client.handshake(std::make_unique<TcpStream>(std::move(s)));
        if (!tls) co_return;
        resumed = (*tls)->resumed();
        char buf[64] = "GET /small HTTP/1.1";
        auto wec = co_await (*tls)->write(asio::buffer(buf));
        if (wec) co_return;
        auto rec = co_await read_exact(**tls, asio::buffer(buf));
        echoed = !rec;
        (*tls)->close();
      },
      asio::detached);
  io.run();
  return served && echoed;
}

void BM_TlsNewConnection(benchmark::State& state, const char* kind, bool resumed) {
  static const bench::BenchIdentity identity = bench::make_bench_identity();
  asio::io_context io;
  ssl::context server_ctx{ssl::context::tls_server};
  server_ctx.set_options(ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_tlsv1_2);
  server_ctx.use_certificate_chain(asio::buffer(identity.cert_pem));
  server_ctx.use_private_key(asio::buffer(identity.key_pem), ssl::context::pem);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto client = bench_tls_client(kind, identity.cert_pem);
  bool was_resumed = false;
  if (!client || !bench_one_connection(io, server_ctx, acceptor, *client, was_resumed)) {
    state.SkipWithError("no TLS connection");
    return;
  }
  std::int64_t resumed_count = 0;
  for (auto _ : state) {
    if (!resumed) {
      state.PauseTiming();
      client = bench_tls_client(kind, identity.cert_pem);
      state.ResumeTiming();
    }
    if (!bench_one_connection(io, server_ctx, acceptor, *client, was_resumed)) {
      state.SkipWithError("connection failed");
      return;
    }
    resumed_count += was_resumed;
  }
  state.counters["resumed"] =
      benchmark::Counter(static_cast<double>(resumed_count), benchmark::Counter::kAvgIterations);
}

BENCHMARK_CAPTURE(BM_TlsNewConnection, openssl_full, "openssl", false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TlsNewConnection, openssl_resumed, "openssl", true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TlsNewConnection, own_chrome_full, "chrome", false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TlsNewConnection, own_chrome_resumed, "chrome", true)->Unit(benchmark::kMicrosecond);

BENCHMARK_CAPTURE(BM_TlsClientUpload, openssl, "openssl")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TlsClientUpload, own_chrome, "chrome")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TlsClientDownload, openssl, "openssl")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TlsClientDownload, own_chrome, "chrome")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavik::engine
