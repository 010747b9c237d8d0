#pragma once
// The X.509 pieces of the local authority, on OpenSSL: fresh P-256 keys, the
// root, intermediate and leaf profiles, PEM in and out, fingerprints. Kept
// apart from the authority's bookkeeping so tests can sign unusual leaves with
// a real intermediate and check what a verifier makes of them.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/random.h"

namespace tavik::altls::ca {

using KeyPtr = std::shared_ptr<EVP_PKEY>;
using CertPtr = std::shared_ptr<X509>;
using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kRootName = "zarn local root";
inline constexpr std::string_view kIntermediateName = "zarn local intermediate";

// A fresh ECDSA key on P-256.
base::Result<KeyPtr> new_key();

// The self-signed root and the intermediate it signs, both limited to `zones`
// by critical name constraints, valid from an hour before `now` for 1825 days.
base::Result<CertPtr> make_root(const KeyPtr& key, const std::vector<std::string>& zones, TimePoint now,
                                base::Random& random);
base::Result<CertPtr> make_intermediate(const KeyPtr& key, const CertPtr& root, const KeyPtr& root_key,
                                        const std::vector<std::string>& zones, TimePoint now, base::Random& random);
// A server leaf for one DNS name, signed by the intermediate, valid from an
// hour before `now` to 24 hours after. No check of the name: callers decide.
base::Result<CertPtr> make_leaf(const KeyPtr& key, std::string_view name, const CertPtr& issuer,
                                const KeyPtr& issuer_key, TimePoint now, base::Random& random);

std::string der_of(const X509& cert);
// Lowercase hexadecimal SHA-256 of the certificate's DER bytes.
std::string fingerprint(const X509& cert);
std::string common_name(const X509& cert);
TimePoint not_after(const X509& cert);

std::string cert_pem(const X509& cert);
// "EC PRIVATE KEY" (SEC 1).
base::Result<std::string> key_pem(const EVP_PKEY& key);
// The first PEM block of the text, parsed.
base::Result<CertPtr> parse_cert_pem(std::string_view pem);
// The first PEM block, which must hold a P-256 key.
base::Result<KeyPtr> parse_key_pem(std::string_view pem);

// True when `key` is the private half of the key in `cert`.
bool key_matches(const X509& cert, const EVP_PKEY& key);
// True when `cert` carries a valid signature by `issuer`'s key.
bool signed_by(const X509& cert, const X509& issuer);

}  // namespace tavik::altls::ca
