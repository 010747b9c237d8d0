#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "altls/pins/errors.h"
#include "altls/pins/pinset.h"
#include "altls/pins/sources.h"
#include "base/strfmt.h"

namespace tavik::altls::pins {
namespace {

const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kNotPin = "not an zarn pin";

// The DER SubjectPublicKeyInfo of a fresh P-256 key.
std::vector<std::uint8_t> fresh_spki() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EXPECT_NE(key, nullptr);
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

TEST(ParsePin, AcceptsOnlyEndEntityKeySha256) {
  struct Case {
    std::string text;
    std::string digest;   // when it parses
    std::string message;  // when it fails
  };
  std::string upper = kDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"3 1 1 " + kDigest, kDigest, ""},
      {"3 1 1 " + upper, kDigest, ""},
      {"  3\t1  1\n" + kDigest + " ", kDigest, ""},
      {"+3 1 1 " + kDigest, kDigest, ""},
      {"3 1 2 " + kDigest, "", kNotPin + ": expected 3 1 1, got 3 1 2"},
      {"3 0 1 " + kDigest, "", kNotPin + ": expected 3 1 1, got 3 0 1"},
      {"2 1 1 " + kDigest, "", kNotPin + ": expected 3 1 1, got 2 1 1"},
      {"3 1 1 " + kDigest.substr(0, 62), "", kNotPin + ": digest is 31 bytes, want 32"},
      {"3 1 1 " + kDigest + "00", "", kNotPin + ": digest is 33 bytes, want 32"},
      {"3 1 1 " + kDigest.substr(0, 63), "", kNotPin + ": digest is not hex"},
      {"3 1 1 " + kDigest.substr(0, 62) + "zz", "", kNotPin + ": digest is not hex"},
      {"3 1 " + kDigest, "", kNotPin + ": expected 4 fields, got 3"},
      {"", "", kNotPin + ": expected 4 fields, got 0"},
      {"3 1 1 1 " + kDigest, "", kNotPin + ": expected 4 fields, got 5"},
      {"x 1 1 " + kDigest, "", kNotPin + ": non-numeric usage \"x\""},
      {"3 1x 1 " + kDigest, "", kNotPin + ": non-numeric selector \"1x\""},
      {"3 1 \"1 " + kDigest, "", kNotPin + ": non-numeric matching type \"\\\"1\""},
      {"3 1 99999999999999999999 " + kDigest, "", kNotPin + ": non-numeric matching type \"99999999999999999999\""},
      {"x y z " + kDigest, "", kNotPin + ": non-numeric usage \"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParsePin(c.text);
    if (c.message.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.digest);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.message);
      EXPECT_TRUE(got.error().is(ErrNotPin));
    }
  }
}

TEST(PinSet, MatchesOnlyThePublishedKeys) {
  const auto key_a = fresh_spki();
  const auto key_b = fresh_spki();
  const auto key_c = fresh_spki();
  const PinSet set =
      NewPinSet({"3 1 1 " + SpkiDigest(key_a), "3 1 2 " + SpkiDigest(key_c), "garbage", "3 1 1 " + SpkiDigest(key_b)});
  ASSERT_EQ(set.Digests.size(), 2u);
  EXPECT_EQ(set.ttl, std::chrono::nanoseconds(0));
  EXPECT_TRUE(set.Matches(key_a));
  EXPECT_TRUE(set.Matches(key_b));
  EXPECT_FALSE(set.Matches(key_c));
  EXPECT_FALSE(set.Matches({}));
  EXPECT_EQ(set.String(), SpkiDigest(key_a) + ", " + SpkiDigest(key_b));

  const PinSet none;
  EXPECT_TRUE(none.Empty());
  EXPECT_FALSE(none.Matches(key_a));
  EXPECT_EQ(none.String(), "");
  EXPECT_FALSE(set.Empty());
}

TEST(PinSet, SpkiDigestIsSha256InLowerHex) {
  // SHA-256 of the empty input and of "abc" (FIPS 180-2 examples).
  EXPECT_EQ(SpkiDigest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  EXPECT_EQ(SpkiDigest({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HostOnly, GivesTheCanonicalSiteName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Site.ZARN", "site.zarn"},
      {"  site.zarn.  ", "site.zarn"},
      {"site.zarn:443", "site.zarn"},
      {"site.zarn.:8443", "site.zarn"},
      {"[::1]:443", "::1"},
      {"[FE80::1]", "[fe80::1]"},
      {"::1", "::1"},
      {"site.zarn..", "site.zarn."},
      {"site.zarn:", "site.zarn"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hostOnly(in), want) << in;
}

TEST(Addresses, GetPort443WithBracketsForIpv6) {
  EXPECT_EQ(with_port_443("10.0.0.1"), "10.0.0.1:443");
  EXPECT_EQ(with_port_443("::1"), "[::1]:443");
}

TEST(ErrorKinds, CarryTheirTextsThroughWrapping) {
  const std::vector<std::pair<base::ErrorKind, std::string>> kinds = {
      {ErrNoPin, "this zarn name has published no TLS key fingerprint"},
      {ErrKeyMismatch, "the site presented a key that does not match the one published on-chain"},
      {ErrUnreachable, "the site did not answer"},
      {ErrResolverDown, "the zarn resolver did not answer"},
      {ErrNameUnknown, "this name did not resolve in the zarn namespace"},
      {ErrChainUnsettled, "could not establish what the chain says about this name"},
      {ErrNotPin, "not an zarn pin"},
      {ErrNoZones, "altls: refusing to create a certificate authority with no permitted zones"},
      {ErrOutsideZones, "altls: name is outside the permitted zones"},
      {ErrHelloCaptured, "altls: client hello captured"},
      {ErrBrowserRefused, "the browser refused this device's certificate"},
      {ErrBrowserClosed, "the browser closed the connection before the TLS handshake finished"},
      {ErrAbsoluteLinks, "altls: the page links to itself with absolute https:// URLs"},
      {ErrPiecesFailed, "fetching in pieces failed"},
  };
  for (const auto& [kind, text] : kinds) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error(kind).message(), text);
    EXPECT_TRUE(error(kind).is(kind));
    const base::Error wrapped = wrapf(kind, "%w: detail %d", 7).wrap("zarn internet");
    EXPECT_EQ(wrapped.message(), "zarn internet: " + text + ": detail 7");
    EXPECT_TRUE(wrapped.is(kind));
    for (const auto& [other, unused] : kinds) {
      if (!(other == kind)) {
        EXPECT_FALSE(wrapped.is(other));
      }
    }
  }
  EXPECT_EQ(kind_text(base::ErrorKind{"something.else"}), "");
}

}  // namespace
}  // namespace tavik::altls::pins
