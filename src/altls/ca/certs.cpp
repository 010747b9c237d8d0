#include "altls/ca/certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>
#include <cstdint>

#include "base/hex.h"
#include "base/strfmt.h"

namespace tavik::altls::ca {
namespace certs_detail {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

constexpr auto kHour = std::chrono::hours(1);
constexpr auto kAuthorityLife = std::chrono::hours(24 * 1825);
constexpr auto kLeafLife = std::chrono::hours(24);

// The reason of the most recent OpenSSL failure, for error texts.
std::string ssl_reason(std::string_view step) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(step);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return base::sprintf("%s: %s", step, buf);
}

BioPtr memory_bio() { return BioPtr(BIO_new(BIO_s_mem()), BIO_free); }

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// A uniformly random serial number below 2^128.
base::Status set_serial(X509* cert, base::Random& random) {
  std::array<std::uint8_t, 16> bytes{};
  if (auto st = random.fill(bytes); !st) return st;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(bytes.data(), bytes.size(), nullptr), BN_free);
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert))) return base::fail(ssl_reason("serial"));
  return base::ok();
}

bool set_time(ASN1_TIME* field, TimePoint t) {
  return ASN1_TIME_set(field, std::chrono::system_clock::to_time_t(t)) != nullptr;
}

bool set_common_name(X509_NAME* name, std::string_view cn) {
  return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                    static_cast<int>(cn.size()), -1, 0) == 1;
}

// An extension from OpenSSL's configuration syntax, for fixed values only.
bool add_conf_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

GENERAL_NAME* ia5_name(int type, std::string_view text) {
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  if (s == nullptr || ASN1_STRING_set(s, text.data(), static_cast<int>(text.size())) != 1) {
    ASN1_IA5STRING_free(s);
    return nullptr;
  }
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (gn == nullptr) {
    ASN1_IA5STRING_free(s);
    return nullptr;
  }
  GENERAL_NAME_set0_value(gn, type, s);
  return gn;
}

// An iPAddress constraint: address and mask of `size` bytes each, all zero.
GENERAL_NAME* any_address(int size) {
  ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
  std::array<unsigned char, 32> zeros{};
  if (s == nullptr || ASN1_OCTET_STRING_set(s, zeros.data(), size) != 1) {
    ASN1_OCTET_STRING_free(s);
    return nullptr;
  }
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (gn == nullptr) {
    ASN1_OCTET_STRING_free(s);
    return nullptr;
  }
  GENERAL_NAME_set0_value(gn, GEN_IPADD, s);
  return gn;
}

bool push_subtree(STACK_OF(GENERAL_SUBTREE) * *list, GENERAL_NAME* name) {
  if (name == nullptr) return false;
  if (*list == nullptr) *list = sk_GENERAL_SUBTREE_new_null();
  GENERAL_SUBTREE* sub = GENERAL_SUBTREE_new();
  if (*list == nullptr || sub == nullptr) {
    GENERAL_NAME_free(name);
    GENERAL_SUBTREE_free(sub);
    return false;
  }
  GENERAL_NAME_free(sub->base);
  sub->base = name;
  if (sk_GENERAL_SUBTREE_push(*list, sub) <= 0) {
    GENERAL_SUBTREE_free(sub);
    return false;
  }
  return true;
}

// Critical name constraints: DNS names under the zones only; no IP address of
// either family; no e-mail address (one empty excluded entry covers them all).
bool add_name_constraints(X509* cert, const std::vector<std::string>& zones) {
  std::unique_ptr<NAME_CONSTRAINTS, decltype(&NAME_CONSTRAINTS_free)> nc(NAME_CONSTRAINTS_new(), NAME_CONSTRAINTS_free);
  if (!nc) return false;
  for (const auto& zone : zones)
    if (!push_subtree(&nc->permittedSubtrees, ia5_name(GEN_DNS, zone))) return false;
  if (!push_subtree(&nc->excludedSubtrees, any_address(8)) || !push_subtree(&nc->excludedSubtrees, any_address(32)) ||
      !push_subtree(&nc->excludedSubtrees, ia5_name(GEN_EMAIL, "")))
    return false;
  return X509_add1_ext_i2d(cert, NID_name_constraints, nc.get(), 1, X509V3_ADD_DEFAULT) == 1;
}

bool add_dns_san(X509* cert, std::string_view name) {
  std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(sk_GENERAL_NAME_new_null(), GENERAL_NAMES_free);
  GENERAL_NAME* gn = ia5_name(GEN_DNS, name);
  if (!names || gn == nullptr) {
    GENERAL_NAME_free(gn);
    return false;
  }
  if (sk_GENERAL_NAME_push(names.get(), gn) <= 0) {
    GENERAL_NAME_free(gn);
    return false;
  }
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

struct Profile {
  std::string_view subject;
  TimePoint not_before;
  TimePoint not_after;
};

// The fields every profile shares: version, serial, names, validity, key.
base::Result<CertPtr> start_cert(const KeyPtr& key, const Profile& p, const X509* issuer, base::Random& random) {
  CertPtr cert(X509_new(), X509_free);
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return base::fail(ssl_reason("certificate"));
  if (auto st = set_serial(cert.get(), random); !st) return base::fail(st.error());
  if (!set_common_name(X509_get_subject_name(cert.get()), p.subject) ||
      X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(cert.get())) !=
          1 ||
      !set_time(X509_getm_notBefore(cert.get()), p.not_before) ||
      !set_time(X509_getm_notAfter(cert.get()), p.not_after) || X509_set_pubkey(cert.get(), key.get()) != 1)
    return base::fail(ssl_reason("certificate fields"));
  return cert;
}

base::Result<CertPtr> finish(CertPtr cert, const KeyPtr& signer) {
  if (X509_sign(cert.get(), signer.get(), EVP_sha256()) <= 0) return base::fail(ssl_reason("signing"));
  return cert;
}

base::Result<CertPtr> make_authority(std::string_view subject, const KeyPtr& key, X509* issuer,
                                     const KeyPtr& issuer_key, const std::vector<std::string>& zones, TimePoint now,
                                     base::Random& random) {
  auto cert = start_cert(key, {subject, now - kHour, now + kAuthorityLife}, issuer, random);
  if (!cert) return cert;
  X509* x = cert->get();
  X509* signer_cert = issuer ? issuer : x;
  if (!add_conf_ext(x, signer_cert, NID_basic_constraints, "critical,CA:TRUE") ||
      !add_conf_ext(x, signer_cert, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_conf_ext(x, signer_cert, NID_subject_key_identifier, "hash") ||
      (issuer && !add_conf_ext(x, signer_cert, NID_authority_key_identifier, "keyid:always")) ||
      !add_name_constraints(x, zones))
    return base::fail(ssl_reason("authority extensions"));
  return finish(std::move(*cert), issuer_key);
}

}  // namespace certs_detail

using namespace certs_detail;

base::Result<KeyPtr> new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return base::fail(ssl_reason("key generation"));
  return KeyPtr(key, EVP_PKEY_free);
}

base::Result<CertPtr> make_root(const KeyPtr& key, const std::vector<std::string>& zones, TimePoint now,
                                base::Random& random) {
  return make_authority(kRootName, key, nullptr, key, zones, now, random);
}

base::Result<CertPtr> make_intermediate(const KeyPtr& key, const CertPtr& root, const KeyPtr& root_key,
                                        const std::vector<std::string>& zones, TimePoint now, base::Random& random) {
  return make_authority(kIntermediateName, key, root.get(), root_key, zones, now, random);
}

base::Result<CertPtr> make_leaf(const KeyPtr& key, std::string_view name, const CertPtr& issuer,
                                const KeyPtr& issuer_key, TimePoint now, base::Random& random) {
  auto cert = start_cert(key, {name, now - kHour, now + kLeafLife}, issuer.get(), random);
  if (!cert) return cert;
  X509* x = cert->get();
  if (!add_conf_ext(x, issuer.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_conf_ext(x, issuer.get(), NID_key_usage, "critical,digitalSignature") ||
      !add_conf_ext(x, issuer.get(), NID_ext_key_usage, "serverAuth") ||
      !add_conf_ext(x, issuer.get(), NID_authority_key_identifier, "keyid:always") || !add_dns_san(x, name))
    return base::fail(ssl_reason("leaf extensions"));
  return finish(std::move(*cert), issuer_key);
}

std::string der_of(const X509& cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(&cert, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string fingerprint(const X509& cert) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  if (X509_digest(&cert, EVP_sha256(), md.data(), &n) != 1) return {};
  return base::hex_encode(std::span<const std::uint8_t>(md.data(), n));
}

std::string common_name(const X509& cert) {
  const X509_NAME* subject = X509_get_subject_name(&cert);
  int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<std::size_t>(ASN1_STRING_length(data)));
}

TimePoint not_after(const X509& cert) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(&cert), &tm) != 1) return TimePoint();
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string cert_pem(const X509& cert) {
  BioPtr bio = memory_bio();
  if (!bio || PEM_write_bio_X509(bio.get(), &cert) != 1) return {};
  return bio_text(bio.get());
}

base::Result<std::string> key_pem(const EVP_PKEY& key) {
  BioPtr bio = memory_bio();
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), &key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return base::fail(ssl_reason("encoding the key"));
  return bio_text(bio.get());
}

base::Result<CertPtr> parse_cert_pem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (cert == nullptr) return base::fail(ssl_reason("certificate PEM"));
  return CertPtr(cert, X509_free);
}

base::Result<KeyPtr> parse_key_pem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (key == nullptr) return base::fail(ssl_reason("key PEM"));
  KeyPtr owned(key, EVP_PKEY_free);
  char group[64] = {};
  if (!EVP_PKEY_is_a(key, "EC") ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) != 1 ||
      std::string_view(group) != "prime256v1")
    return base::fail("key PEM: not a P-256 key");
  return owned;
}

bool key_matches(const X509& cert, const EVP_PKEY& key) {
  bool ok = X509_check_private_key(&cert, &key) == 1;
  ERR_clear_error();
  return ok;
}

bool signed_by(const X509& cert, const X509& issuer) {
  EVP_PKEY* pub = X509_get0_pubkey(&issuer);
  bool ok = pub != nullptr && X509_verify(const_cast<X509*>(&cert), pub) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace tavik::altls::ca
