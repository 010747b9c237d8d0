#pragma once
// A self-signed P-256 certificate for "localhost", made in memory, for the
// TLS benchmarks' servers.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

namespace tavik::engine::bench {

struct BenchIdentity {
  std::string cert_pem, key_pem;
};

inline std::string bench_pem_text(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string text(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return text;
}

inline BenchIdentity make_bench_identity() {
  BenchIdentity id;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  id.cert_pem = bench_pem_text(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  id.key_pem = bench_pem_text(b);
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

}  // namespace tavik::engine::bench
