// One full TLS 1.3 handshake, our client (engine/tls13) against OpenSSL's,
// both talking to the same `openssl s_server` process on loopback that allows
// one key exchange group (X25519 or P-256). Each iteration connects, runs the
// handshake to the end (the server's Finished checked, our Finished sent) on
// a blocking socket in the benchmark thread, and closes; the server runs in
// its own process, so the CPU column is the client's work alone (plus the
// same connect and close for both). The OpenSSL client offers exactly the
// server's group; of ours, the profiles whose key shares hold it are run
// (chrome and firefox for X25519, firefox for P-256: chrome's hello gets a
// HelloRetryRequest there, which is its own row).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/random.h"
#include "bench_identity.h"
#include "engine/tls13/client.h"

extern char** environ;

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;

// `openssl s_server` for one group, started on first use and stopped at exit.
class HandshakeServer {
 public:
  static HandshakeServer& for_group(const std::string& group) {
    static std::map<std::string, std::unique_ptr<HandshakeServer>> servers;
    auto& s = servers[group];
    if (!s) s.reset(new HandshakeServer(group));
    return *s;
  }
  ~HandshakeServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::uint16_t port() const { return port_; }
  const std::string& cert_pem() const { return identity_.cert_pem; }
  // A connected socket (TCP_NODELAY), -1 when the connection failed.
  int connect_server() const;

 private:
  explicit HandshakeServer(const std::string& group) {
    identity_ = bench::make_bench_identity();
    dir_ = fs::temp_directory_path() / ("tavik-handshake-bench-" + std::to_string(::getpid()) + "-" + group);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "cert.pem") << identity_.cert_pem;
    std::ofstream(dir_ / "key.pem") << identity_.key_pem;
    port_ = free_port();
    std::vector<std::string> args = {"openssl",      "s_server",
                                     "-quiet",       "-tls1_3",
                                     "-num_tickets", "0",
                                     "-groups",      group,
                                     "-accept",      "127.0.0.1:" + std::to_string(port_),
                                     "-cert",        (dir_ / "cert.pem").string(),
                                     "-key",         (dir_ / "key.pem").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // A loaded machine may take a while to start it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int fd = connect_server();
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    port_ = 0;
  }

  static std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

  bench::BenchIdentity identity_;
  fs::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

int HandshakeServer::connect_server() const {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Our client: one handshake on a connected socket; false on any failure.
bool own_handshake(int fd, const std::shared_ptr<const tls13::Context>& context) {
  tls13::Client client(context, base::crypto_random(), {}, "localhost");
  if (!client.start()) return false;
  std::uint8_t buf[16 * 1024];
  tls13::Bytes out;
  for (;;) {
    client.take_output(out);
    if (!out.empty() && !send_all(fd, out.data(), out.size())) return false;
    if (client.handshake_done()) return true;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    if (!client.feed(tls13::ByteView(buf, static_cast<std::size_t>(n)))) return false;
  }
}

void BM_HandshakeOwn(benchmark::State& state, const char* group, const char* fingerprint) {
  auto& server = HandshakeServer::for_group(group);
  if (server.port() == 0) return state.SkipWithError("openssl s_server did not start");
  tls13::ClientConfig config;
  config.server_name = "localhost";
  config.fingerprint = fingerprint;
  config.certificate = {server.cert_pem()};
  auto context = tls13::Context::create(config, base::crypto_random());
  if (!context) return state.SkipWithError(context.error().message().c_str());
  for (auto _ : state) {
    int fd = server.connect_server();
    bool done = fd >= 0 && own_handshake(fd, *context);
    if (fd >= 0) ::close(fd);
    if (!done) return state.SkipWithError("handshake failed");
  }
}

// OpenSSL's client as the engine sets it up (pinned certificate, the name
// checked), offering the one group.
SSL_CTX* openssl_context(const std::string& cert_pem, const char* group) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set1_groups_list(ctx, group);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = X509_STORE_new();
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  X509_STORE_add_cert(store, cert);
  X509_free(cert);
  BIO_free(bio);
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_cert_store(ctx, store);
  return ctx;
}

void BM_HandshakeOpenSsl(benchmark::State& state, const char* group) {
  auto& server = HandshakeServer::for_group(group);
  if (server.port() == 0) return state.SkipWithError("openssl s_server did not start");
  SSL_CTX* ctx = openssl_context(server.cert_pem(), group);
  for (auto _ : state) {
    int fd = server.connect_server();
    SSL* ssl = fd >= 0 ? SSL_new(ctx) : nullptr;
    bool done = false;
    if (ssl) {
      SSL_set_fd(ssl, fd);
      SSL_set_tlsext_host_name(ssl, "localhost");
      SSL_set1_host(ssl, "localhost");
      done = SSL_connect(ssl) == 1;
      SSL_free(ssl);
    }
    if (fd >= 0) ::close(fd);
    ERR_clear_error();
    if (!done) {
      SSL_CTX_free(ctx);
      return state.SkipWithError("handshake failed");
    }
  }
  SSL_CTX_free(ctx);
}

BENCHMARK_CAPTURE(BM_HandshakeOpenSsl, x25519, "X25519")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HandshakeOwn, x25519_chrome, "X25519", "chrome")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HandshakeOwn, x25519_firefox, "X25519", "firefox")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HandshakeOpenSsl, p256, "P-256")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HandshakeOwn, p256_firefox, "P-256", "firefox")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HandshakeOwn, p256_chrome_retry, "P-256", "chrome")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavik::engine
