#pragma once
// TLS 1.3 inside the tunnel, for loads whose cost depends on what the proxy
// carries: VLESS's Vision flow copies inner TLS 1.3 records straight through
// once the inner handshake is over, which plain bytes never show. OpenSSL on
// both ends, a P-256 certificate made at start; the inner client checks
// nothing, since the inner TLS is only there to be carried.
//   tls_sink:       `sink` behind TLS 1.3
//   tls_throughput: `throughput` through TLS 1.3 to a tls_sink

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>

#include "loopback_load.h"

namespace tavik::bench {

class InnerTls {
 public:
  InnerTls() {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    if (!key_ || !cert_) die("inner TLS key");
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert_), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("inner.bench"), -1, -1, 0);
    X509_set_issuer_name(cert_, X509_get_subject_name(cert_));
    X509_set_pubkey(cert_, key_);
    if (X509_sign(cert_, key_, EVP_sha256()) <= 0) die("inner TLS certificate");
    server_ = context(TLS_server_method());
    client_ = context(TLS_client_method());
    if (SSL_CTX_use_certificate(server_, cert_) != 1 || SSL_CTX_use_PrivateKey(server_, key_) != 1)
      die("inner TLS server");
    SSL_CTX_set_verify(client_, SSL_VERIFY_NONE, nullptr);
  }
  ~InnerTls() {
    SSL_CTX_free(server_);
    SSL_CTX_free(client_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  InnerTls(const InnerTls&) = delete;
  InnerTls& operator=(const InnerTls&) = delete;

  SSL* accept(int fd) const { return handshake(server_, fd, SSL_accept); }
  SSL* connect(int fd) const { return handshake(client_, fd, SSL_connect); }

 private:
  static SSL_CTX* context(const SSL_METHOD* method) {
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) die("inner TLS context");
    return ctx;
  }
  static SSL* handshake(SSL_CTX* ctx, int fd, int (*step)(SSL*)) {
    SSL* ssl = SSL_new(ctx);
    if (!ssl || SSL_set_fd(ssl, fd) != 1 || step(ssl) != 1) die("inner TLS handshake");
    return ssl;
  }

  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* server_ = nullptr;
  SSL_CTX* client_ = nullptr;
};

inline void tls_write_all(SSL* ssl, const char* p, std::size_t n) {
  while (n > 0) {
    int w = SSL_write(ssl, p, static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
    if (w <= 0) die("inner TLS write");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

inline bool tls_read_exact(SSL* ssl, char* p, std::size_t n) {
  while (n > 0) {
    int r = SSL_read(ssl, p, static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

inline void tls_sink(const InnerTls& tls, int c) {
  SSL* ssl = tls.accept(c);
  std::vector<char> buf(1 << 20);
  char head[8];
  if (tls_read_exact(ssl, head, sizeof head)) {
    std::uint64_t left = 0;
    for (char b : head) left = left << 8 | static_cast<unsigned char>(b);
    while (left > 0) {
      int n = SSL_read(ssl, buf.data(), static_cast<int>(std::min<std::uint64_t>(left, buf.size())));
      if (n <= 0) break;
      left -= static_cast<std::uint64_t>(n);
    }
    if (left == 0) tls_write_all(ssl, "k", 1);
  }
  while (SSL_read(ssl, buf.data(), static_cast<int>(buf.size())) > 0) {}
  SSL_free(ssl);
  ::close(c);
}

inline double tls_throughput(const InnerTls& tls, std::uint16_t proxy, std::uint16_t sink_port, std::size_t total,
                             int connections) {
  using namespace std::chrono;
  std::vector<SSL*> conns;
  for (int i = 0; i < connections; ++i) conns.push_back(tls.connect(open_connection(proxy, sink_port)));
  std::size_t each = total / static_cast<std::size_t>(connections);
  auto start = steady_clock::now();
  std::vector<std::thread> writers;
  for (SSL* ssl : conns)
    writers.emplace_back([ssl, each] {
      char head[8];
      for (int i = 0; i < 8; ++i) head[i] = static_cast<char>(static_cast<std::uint64_t>(each) >> (56 - 8 * i));
      tls_write_all(ssl, head, sizeof head);
      std::vector<char> chunk(1 << 20, 'x');
      for (std::size_t sent = 0; sent < each; sent += chunk.size())
        tls_write_all(ssl, chunk.data(), std::min(chunk.size(), each - sent));
      char ack;
      if (!tls_read_exact(ssl, &ack, 1)) die("inner TLS acknowledgement");
    });
  for (auto& w : writers) w.join();
  double seconds = duration<double>(steady_clock::now() - start).count();
  for (SSL* ssl : conns) {
    ::close(SSL_get_fd(ssl));
    SSL_free(ssl);
  }
  return static_cast<double>(each * static_cast<std::size_t>(connections)) / (1 << 20) / seconds;
}

}  // namespace tavik::bench
