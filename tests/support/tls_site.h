#pragma once
// Pieces of the small TLS servers the tests run: a server context with a
// throw-away self-signed P-256 certificate, and the server name a ClientHello
// carries (for a client-hello callback that records or judges it).

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace tavik::testing {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A server context whose certificate names `common_name`, valid for an hour;
// null when OpenSSL fails.
inline SslCtxPtr self_signed_server_context(const char* common_name) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = ctx && key && cert;
  if (ok) {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    ok = X509_sign(cert, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(ctx.get(), cert) == 1 &&
         SSL_CTX_use_PrivateKey(ctx.get(), key) == 1;
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok ? std::move(ctx) : nullptr;
}

// The host name in a ClientHello's server_name extension, "" when it has none.
inline std::string client_hello_server_name(SSL* ssl) {
  const unsigned char* ext = nullptr;
  std::size_t len = 0;
  // server_name extension: list length (2), type (1), name length (2), name.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &len) && len > 5)
    return std::string(reinterpret_cast<const char*>(ext + 5), len - 5);
  return "";
}

}  // namespace tavik::testing
