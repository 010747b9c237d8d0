// What an independent verifier makes of the authority's chains: Debian's
// `openssl verify` honours name constraints, so a leaf outside the zones fails
// even when the real intermediate signed it.

#include <gtest/gtest.h>

#include "altls/ca/certs.h"
#include "ca_fixture.h"
#include "platform/command.h"

namespace tavik::altls::ca::testing {
namespace verify_test_detail {

struct Verdict {
  bool ok;
  std::string output;
};

Verdict openssl_verify(const std::string& dir, const std::string& leaf_pem, std::int64_t at) {
  const std::string leaf = base::join_path(dir, "leaf.pem");
  if (!base::write_file(leaf, leaf_pem)) return {false, "cannot write the leaf"};
  platform::Command cmd;
  cmd.argv = {"openssl",
              "verify",
              "-x509_strict",
              "-attime",
              std::to_string(at),
              "-CAfile",
              base::join_path(dir, "altls-ca/root.crt"),
              "-untrusted",
              base::join_path(dir, "altls-ca/intermediate.crt"),
              leaf};
  auto r = platform::system_runner().run(cmd);
  if (!r) return {false, "openssl did not start: " + r.error().message()};
  return {r->ok(), r->out + r->err};
}

}  // namespace verify_test_detail

using namespace verify_test_detail;

TEST_F(CaTest, OpensslVerifyHoldsTheNameConstraints) {
  LocalCA ca = open({"zarn", "tavik"});
  auto inter = parse_cert_pem(read("intermediate.crt"));
  auto inter_key = parse_key_pem(read("intermediate.key"));
  ASSERT_TRUE(inter && inter_key);
  const std::int64_t now = base::unix_seconds(clock_.now());

  struct Row {
    const char* name;
    bool through_issue;  // false: signed directly with the intermediate's key
    std::int64_t at;
    bool ok;
    const char* error;
  } rows[] = {
      {"shop.zarn", true, now, true, ""},
      {"zarn", true, now, true, ""},
      {"a.b.tavik", true, now, true, ""},
      {"shop.zarn", true, now + 23 * 3600, true, ""},
      {"shop.zarn", true, now + 25 * 3600, false, "certificate has expired"},
      {"shop.zarn", true, now - 2 * 3600, false, "certificate is not yet valid"},
      {"www.example.com", false, now, false, "permitted subtree violation"},
      {"zarn.com", false, now, false, "permitted subtree violation"},
      {"notzarn", false, now, false, "permitted subtree violation"},
      {"shop.zarn.example", false, now, false, "permitted subtree violation"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string pem;
    if (r.through_issue) {
      auto leaf = ca.Issue(r.name);
      ASSERT_TRUE(leaf) << leaf.error().message();
      pem = cert_pem(*leaf->leaf);
    } else {
      EXPECT_FALSE(ca.Issue(r.name));
      auto key = new_key();
      ASSERT_TRUE(key);
      base::Random& random = base::crypto_random();
      auto leaf = make_leaf(*key, r.name, *inter, *inter_key, clock_.now(), random);
      ASSERT_TRUE(leaf);
      pem = cert_pem(**leaf);
    }
    Verdict v = openssl_verify(state_.path(), pem, r.at);
    EXPECT_EQ(v.ok, r.ok) << v.output;
    if (!r.ok) {
      EXPECT_NE(v.output.find(r.error), std::string::npos) << v.output;
    }
  }
}

}  // namespace tavik::altls::ca::testing
