// The authority on real files: what it writes, its installation states across
// openings, regeneration on a zone change, and crashes at every write.

#include "altls/ca/localca.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "altls/pins/errors.h"
#include "altls/pins/publicsuffix.h"
#include "ca_fixture.h"
#include "base/strfmt.h"

namespace tavik::altls::ca::testing {
namespace localca_test_detail {

using namespace std::chrono_literals;

const std::string kSnapshotDate = pins::public_suffix_rules().date;

std::int64_t unix_of(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  return timegm(&tm);
}

bool has_critical(const X509& cert, int nid) {
  int at = X509_get_ext_by_NID(&cert, nid, -1);
  return at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(&cert, at)) == 1;
}

std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp") != std::string::npos) out.push_back(e.path().string());
  return out;
}

// A writer that writes the first `allowed` files and then behaves like a
// crash in the middle of the next one: half its bytes in a temporary file
// that is never renamed, and no further writes.
struct CrashingWriter {
  int allowed;
  std::shared_ptr<int> written = std::make_shared<int>(0);
  base::Status operator()(const std::string& path, std::string_view data) const {
    if (*written >= allowed) {
      auto slash = path.rfind('/');
      std::string torn = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".tmp0dead";
      (void)base::write_file(torn, data.substr(0, data.size() / 2));
      return base::fail("simulated crash");
    }
    ++*written;
    return base::write_file(path, data, 0600);
  }
};

}  // namespace localca_test_detail

using namespace localca_test_detail;

TEST_F(CaTest, CreatesPrivateFilesInTheirFormats) {
  LocalCA ca = open({"zarn", "tavik"});
  EXPECT_EQ(mode_of(ca_dir()), 0700u);
  for (const char* name : {"root.crt", "root.key", "intermediate.crt", "intermediate.key", "ca.json"})
    EXPECT_EQ(mode_of(ca_file(name)), 0600u) << name;
  EXPECT_TRUE(read("root.crt").starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(read("intermediate.crt").starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(read("root.key").starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(read("intermediate.key").starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  const std::string fp = ca.RootFingerprint();
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(read("ca.json"), "{\n  \"zones\": [\n    \"tavik\",\n    \"zarn\"\n  ],\n  \"root_fingerprint\": \"" + fp +
                                 "\",\n  \"installed_fingerprint\": \"\"\n}\n");
  EXPECT_EQ(ca.RootPEM(), read("root.crt"));
}

TEST_F(CaTest, CertificatesFollowTheirProfiles) {
  LocalCA ca = open({"zarn", "tavik"});
  auto root = parse_cert_pem(read("root.crt"));
  auto inter = parse_cert_pem(read("intermediate.crt"));
  ASSERT_TRUE(root && inter);
  auto leaf = ca.Issue("Shop.Zarn.");
  ASSERT_TRUE(leaf) << leaf.error().message();
  const std::int64_t now = base::unix_seconds(clock_.now());

  struct Row {
    const char* what;
    X509* cert;
    const char* subject;
    const char* issuer;
    std::int64_t not_before, not_after;
    bool ca, name_constraints;
  } rows[] = {
      {"root", root->get(), "zarn local root", "zarn local root", now - 3600, now + 1825 * 86400, true, true},
      {"intermediate", inter->get(), "zarn local intermediate", "zarn local root", now - 3600, now + 1825 * 86400, true,
       true},
      {"leaf", leaf->leaf.get(), "shop.zarn", "zarn local intermediate", now - 3600, now + 86400, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(common_name(*r.cert), r.subject);
    char issuer[256];
    X509_NAME_get_text_by_NID(X509_get_issuer_name(r.cert), NID_commonName, issuer, sizeof issuer);
    EXPECT_STREQ(issuer, r.issuer);
    EXPECT_EQ(unix_of(X509_get0_notBefore(r.cert)), r.not_before);
    EXPECT_EQ(unix_of(X509_get0_notAfter(r.cert)), r.not_after);
    EXPECT_EQ(X509_check_ca(r.cert) != 0, r.ca);
    EXPECT_EQ(has_critical(*r.cert, NID_name_constraints), r.name_constraints);
    const uint32_t ku = X509_get_key_usage(r.cert);
    EXPECT_EQ(ku, r.ca ? (KU_KEY_CERT_SIGN | KU_CRL_SIGN) : KU_DIGITAL_SIGNATURE);
    if (r.ca) {
      EXPECT_EQ(X509_get_pathlen(r.cert), -1);
    }
    EXPECT_EQ(X509_get_extension_flags(r.cert) & EXFLAG_XKUSAGE ? X509_get_extended_key_usage(r.cert) : 0u,
              r.ca ? 0u : XKU_SSL_SERVER);
    const ASN1_INTEGER* serial = X509_get0_serialNumber(r.cert);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(serial, nullptr), BN_free);
    EXPECT_FALSE(BN_is_negative(bn.get()));
    EXPECT_LE(BN_num_bits(bn.get()), 128);
  }
  // The leaf names exactly its site, and the chain is the leaf then the intermediate.
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf->leaf.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(sans, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(sans), 1);
  const GENERAL_NAME* san = sk_GENERAL_NAME_value(sans, 0);
  EXPECT_EQ(san->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(san->d.dNSName))), "shop.zarn");
  GENERAL_NAMES_free(sans);
  ASSERT_EQ(leaf->chain.size(), 2u);
  EXPECT_EQ(leaf->chain[0], der_of(*leaf->leaf));
  EXPECT_EQ(leaf->chain[1], der_of(**inter));
  EXPECT_TRUE(key_matches(*leaf->leaf, *leaf->key));
}

// The name constraints as they are encoded: permitted DNS zones, excluded
// every IPv4 and IPv6 address and every e-mail address.
TEST_F(CaTest, NameConstraintsListTheZonesAndExcludeAddressesAndMail) {
  open({"zarn", "tavik"});
  for (const char* file : {"root.crt", "intermediate.crt"}) {
    SCOPED_TRACE(file);
    auto cert = parse_cert_pem(read(file));
    ASSERT_TRUE(cert);
    auto* nc = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(cert->get(), NID_name_constraints, nullptr, nullptr));
    ASSERT_NE(nc, nullptr);
    std::vector<std::string> permitted, excluded;
    auto text = [](const GENERAL_SUBTREE* st) {
      const GENERAL_NAME* gn = st->base;
      std::string data(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.ia5)),
                       static_cast<std::size_t>(ASN1_STRING_length(gn->d.ia5)));
      if (gn->type == GEN_IPADD)
        return base::sprintf("ip/%d zeros=%t", data.size(), data.find_first_not_of('\0') == std::string::npos);
      return std::string(gn->type == GEN_DNS ? "dns:" : gn->type == GEN_EMAIL ? "email:" : "other:") + data;
    };
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++i)
      permitted.push_back(text(sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i)));
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->excludedSubtrees); ++i)
      excluded.push_back(text(sk_GENERAL_SUBTREE_value(nc->excludedSubtrees, i)));
    NAME_CONSTRAINTS_free(nc);
    EXPECT_EQ(permitted, (std::vector<std::string>{"dns:tavik", "dns:zarn"}));
    EXPECT_EQ(excluded, (std::vector<std::string>{"ip/8 zeros=true", "ip/32 zeros=true", "email:"}));
  }
}

// The installation states through a sequence of openings and marks.
TEST_F(CaTest, InstallationStatesAcrossOpenings) {
  enum Action { kOpen, kOpenMore, kMarkInstalled, kMarkRemoved, kRecordNull };
  struct Step {
    Action action;
    const char* installed;  // nullptr: unrecorded; "=": the current root; "old": the root before this step
    bool needs_install, never_installed, new_root, superseded;
  } steps[] = {
      {kOpen, "", true, true, true, false},   // creation starts as not installed
      {kOpen, "", true, true, false, false},  // same zones keep the root
      {kMarkInstalled, "=", false, false, false, false},
      {kOpen, "=", false, false, false, false},  // the record survives a reopening
      {kOpenMore, "", true, true, true, true},   // one more zone: a new root, not installed
      {kMarkInstalled, "=", false, false, false, true},
      {kMarkRemoved, "", true, true, false, true},
      {kRecordNull, nullptr, false, false, false, true},  // an older state file: unrecorded; the replaced
                                                          // root stays reported until it is forgotten
  };
  std::optional<LocalCA> ca;
  std::string previous_fp;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(i);
    switch (s.action) {
      case kOpen:
        ca = open({"zarn"});
        break;
      case kOpenMore:
        ca = open({"zarn", "tavik"});
        break;
      case kMarkInstalled:
        ASSERT_TRUE(ca->MarkInstalled());
        break;
      case kMarkRemoved:
        ASSERT_TRUE(ca->MarkRemoved());
        break;
      case kRecordNull: {
        auto j = nlohmann::ordered_json::parse(read("ca.json"));
        j["installed_fingerprint"] = nullptr;
        ASSERT_TRUE(base::write_file(ca_file("ca.json"), j.dump(2) + "\n"));
        ca = open({"zarn", "tavik"});
        break;
      }
    }
    // What the object says and what a fresh reader of the folder says agree.
    auto loaded = LoadLocalCA(state_.path(), deps());
    ASSERT_TRUE(loaded && *loaded);
    for (const LocalCA* view : {&*ca, &**loaded}) {
      if (s.installed == nullptr)
        EXPECT_FALSE(view->installed());
      else
        EXPECT_EQ(view->installed(), std::string(s.installed) == "=" ? ca->RootFingerprint() : s.installed);
      EXPECT_EQ(view->NeedsInstall(), s.needs_install);
      EXPECT_EQ(view->NeverInstalled(), s.never_installed);
      EXPECT_EQ(view->RootFingerprint(), ca->RootFingerprint());
    }
    EXPECT_EQ(ca->RootFingerprint() != previous_fp, s.new_root);
    EXPECT_EQ(ca->Superseded().has_value(), s.superseded);
    if (s.action == kOpenMore) {
      EXPECT_EQ(ca->Superseded()->Fingerprint, previous_fp);
      EXPECT_EQ(ca->Superseded()->Subject, "zarn local root");
      EXPECT_EQ((*loaded)->Zones(), (std::vector<std::string>{"tavik", "zarn"}));
    }
    previous_fp = ca->RootFingerprint();
  }
}

TEST_F(CaTest, RefusesZoneListsWithoutUsableZones) {
  struct Row {
    std::vector<std::string> zones;
    std::string message;
  } rows[] = {
      {{}, "altls: refusing to create a certificate authority with no permitted zones"},
      {{" ", "..", ""}, "altls: refusing to create a certificate authority with no permitted zones"},
      {{"com", "co.uk"},
       "altls: refusing to create a certificate authority with no permitted zones: public-suffix filter: dropped co.uk "
       "(refused: uk is a public suffix in the " +
           kSnapshotDate +
           " list snapshot); com (refused: com is a public "
           "suffix in the " +
           kSnapshotDate +
           " list snapshot) — the authority is not constrained to it "
           "(docs/admin-zone-list.md §3)"},
  };
  for (const auto& r : rows) {
    auto ca = OpenLocalCA(state_.path(), r.zones, deps());
    ASSERT_FALSE(ca);
    EXPECT_TRUE(ca.error().is(pins::ErrNoZones));
    EXPECT_EQ(ca.error().message(), r.message);
    EXPECT_FALSE(base::file_exists(ca_file("root.key")));
  }
}

TEST_F(CaTest, DropsPublicSuffixZonesAndKeepsTheRest) {
  LocalCA ca = open({"zarn", "com"});
  EXPECT_EQ(ca.Zones(), std::vector<std::string>{"zarn"});
  EXPECT_EQ(ca.DroppedZones(), (std::vector<DroppedZone>{{"com", "com"}}));
}

TEST_F(CaTest, IssuesOnlyForNamesUnderTheZones) {
  LocalCA ca = open({"zarn", "tavik"});
  for (const char* name : {"zarn", "a.zarn", "deep.er.tavik", "A.ZARN.", "a.zarn:443"})
    EXPECT_TRUE(ca.Issue(name)) << name;
  auto refused = ca.Issue("Bank.Example.com");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(pins::ErrOutsideZones));
  EXPECT_EQ(
      refused.error().message(),
      "altls: name is outside the permitted zones: \"bank.example.com\" is outside the permitted zones [tavik zarn]");
}

TEST_F(CaTest, CoversTheZoneAndNamesUnderIt) {
  LocalCA ca = open({"zarn"});
  struct Row {
    const char* name;
    bool covered;
  } rows[] = {{"zarn", true},           {"shop.zarn", true}, {"a.b.zarn", true}, {"SHOP.ZARN.", true},
              {"shop.zarn:443", true},  {"notzarn", false},  {"xzarn", false},   {"zarn.com", false},
              {"shop.zarn.com", false}, {"", false},         {".zarn", false},   {"com", false}};
  for (const auto& r : rows) EXPECT_EQ(ca.Covers(r.name), r.covered) << r.name;
}

TEST_F(CaTest, RemoveDeletesEveryFileEvenWithOneMissing) {
  LocalCA ca = open({"zarn"});
  ASSERT_TRUE(base::remove_file(ca_file("root.key")));
  EXPECT_TRUE(ca.Remove());
  for (const char* name : {"root.crt", "root.key", "intermediate.crt", "intermediate.key", "ca.json"})
    EXPECT_FALSE(base::file_exists(ca_file(name))) << name;
  auto loaded = LoadLocalCA(state_.path(), deps());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

TEST_F(CaTest, UnusableFilesMeanNoAuthority) {
  struct Row {
    const char* what;
    std::function<void(CaTest&)> damage;
  } rows[] = {
      {"ca.json not JSON", [](CaTest& t) { ASSERT_TRUE(base::write_file(t.ca_file("ca.json"), "{")); }},
      {"key missing", [](CaTest& t) { ASSERT_TRUE(base::remove_file(t.ca_file("intermediate.key"))); }},
      {"certificate not PEM", [](CaTest& t) { ASSERT_TRUE(base::write_file(t.ca_file("root.crt"), "junk")); }},
      {"keys swapped",
       [](CaTest& t) {
         auto root = t.read("root.key"), inter = t.read("intermediate.key");
         ASSERT_TRUE(base::write_file(t.ca_file("root.key"), inter));
         ASSERT_TRUE(base::write_file(t.ca_file("intermediate.key"), root));
       }},
      {"fingerprint differs",
       [](CaTest& t) {
         auto j = nlohmann::ordered_json::parse(t.read("ca.json"));
         j["root_fingerprint"] = std::string(64, 'a');
         ASSERT_TRUE(base::write_file(t.ca_file("ca.json"), j.dump(2)));
       }},
      {"key file is a link",
       [](CaTest& t) {
         ASSERT_TRUE(base::write_file(t.ca_file("elsewhere.key"), t.read("root.key")));
         ASSERT_TRUE(base::remove_file(t.ca_file("root.key")));
         ASSERT_EQ(::symlink(t.ca_file("elsewhere.key").c_str(), t.ca_file("root.key").c_str()), 0);
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    LocalCA before = open({"zarn"});
    r.damage(*this);
    auto loaded = LoadLocalCA(state_.path(), deps());
    EXPECT_FALSE(loaded);
    LocalCA after = open({"zarn"});
    EXPECT_NE(after.RootFingerprint(), before.RootFingerprint());
    EXPECT_EQ(after.installed(), "");
    ASSERT_TRUE(after.Remove());
    std::filesystem::remove_all(ca_dir());
  }
}

// A crash while ca.json is rewritten leaves the old file and a torn temporary
// one; the next opening keeps the authority (no regeneration) and clears the
// temporary file.
TEST_F(CaTest, TornRewriteOfTheStateKeepsTheAuthority) {
  LocalCA ca = open({"zarn"});
  ASSERT_TRUE(ca.MarkInstalled());
  const std::string fp = ca.RootFingerprint();
  auto crashing =
      OpenLocalCA(state_.path(), {"zarn"}, Deps{.clock = &clock_, .random = nullptr, .write = CrashingWriter{0}});
  ASSERT_TRUE(crashing);
  EXPECT_FALSE(crashing->MarkRemoved());
  EXPECT_EQ(temporaries(ca_dir()).size(), 1u);

  LocalCA again = open({"zarn"});
  EXPECT_EQ(again.RootFingerprint(), fp);
  EXPECT_EQ(again.installed(), fp);
  EXPECT_FALSE(again.Superseded());
  EXPECT_TRUE(temporaries(ca_dir()).empty());
}

// A zone change regenerates; a crash at any write of that (the kept root, the
// four PEM files, ca.json) must not lose the installed root: the next opening
// finishes with a new authority and the old root waiting to be removed.
TEST_F(CaTest, CrashDuringRegenerationNeverLosesTheInstalledRoot) {
  for (int allowed = 0; allowed <= 6; ++allowed) {
    SCOPED_TRACE(allowed);
    LocalCA old = open({"zarn"});
    ASSERT_TRUE(old.MarkInstalled());
    const std::string old_fp = old.RootFingerprint();

    auto crashed = OpenLocalCA(state_.path(), {"zarn", "tavik"},
                               Deps{.clock = &clock_, .random = nullptr, .write = CrashingWriter{allowed}});
    if (allowed < 6) {
      EXPECT_FALSE(crashed);
    } else {
      ASSERT_TRUE(crashed);  // every write done: nothing to repair
    }

    LocalCA after = open({"zarn", "tavik"});
    EXPECT_NE(after.RootFingerprint(), old_fp);
    EXPECT_EQ(after.installed(), "");
    ASSERT_EQ(after.PendingSuperseded().size(), 1u);
    EXPECT_EQ(after.PendingSuperseded()[0].Fingerprint, old_fp);
    ASSERT_TRUE(after.Superseded());
    EXPECT_EQ(after.Superseded()->Fingerprint, old_fp);
    EXPECT_EQ(after.Superseded()->PEM, old.RootPEM());
    EXPECT_FALSE(base::file_exists(ca_file("superseded/" + old_fp + ".key")));
    EXPECT_TRUE(temporaries(ca_dir()).empty());

    // Once out of the trust stores it is forgotten, also for later openings.
    ASSERT_TRUE(after.ForgetSuperseded(old_fp));
    EXPECT_FALSE(after.Superseded());
    EXPECT_TRUE(open({"zarn", "tavik"}).PendingSuperseded().empty());
    std::filesystem::remove_all(ca_dir());
  }
}

// The old keys go at once; a root recorded as not installed needs no removal
// later, so only this opening reports it.
TEST_F(CaTest, RegenerationDeletesOldKeysAndKeepsOnlyRootsThatMayBeTrusted) {
  struct Row {
    const char* what;
    std::function<void(LocalCA&)> mark;
    bool kept;
  } rows[] = {
      {"installed", [](LocalCA& ca) { ASSERT_TRUE(ca.MarkInstalled()); }, true},
      {"not installed", [](LocalCA& ca) { ASSERT_TRUE(ca.MarkRemoved()); }, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    LocalCA old = open({"zarn"});
    r.mark(old);
    const std::string old_key = read("root.key");
    LocalCA now = open({"zarn", "tavik"});
    ASSERT_TRUE(now.Superseded());
    EXPECT_EQ(now.Superseded()->Fingerprint, old.RootFingerprint());
    EXPECT_NE(read("root.key"), old_key);
    EXPECT_EQ(now.PendingSuperseded().size(), r.kept ? 1u : 0u);
    EXPECT_EQ(base::file_exists(ca_file("superseded/" + old.RootFingerprint() + ".crt")), r.kept);
    if (r.kept) {
      EXPECT_EQ(mode_of(ca_file("superseded")), 0700u);
    }
    std::filesystem::remove_all(ca_dir());
  }
}

TEST_F(CaTest, TrustedAndOwnBrowserModes) {
  enum Setup { kNothing, kInstalled, kUnrecorded, kNotInstalled, kZonesChanged, kOtherRoot, kBadZones };
  struct Row {
    const char* what;
    Setup setup;
    bool trusted;
    std::vector<std::string> log;
  } rows[] = {
      {"no authority", kNothing, false, {}},
      {"installed", kInstalled, true, {}},
      {"unrecorded", kUnrecorded, true, {}},
      {"not installed",
       kNotInstalled,
       false,
       {"this device's certificate is not installed yet — install it to get the padlock. zarn sites still work and "
        "are still checked against the chain, with a certificate warning each time until you do."}},
      // Regeneration starts as not installed, so a zone change reads as that.
      {"zones changed",
       kZonesChanged,
       false,
       {"this device's certificate is not installed yet — install it to get the padlock. zarn sites still work and "
        "are still checked against the chain, with a certificate warning each time until you do."}},
      {"another root recorded",
       kOtherRoot,
       false,
       {"the admin-zone list changed, so this device has a new certificate — install it again to get the padlock "
        "back. zarn sites still work and are still checked against the chain, with a certificate warning each time "
        "until you do."}},
      {"unusable zones",
       kBadZones,
       false,
       {"the trusted mode is set up but unusable (altls: refusing to create a certificate authority with no "
        "permitted zones) — using passthrough"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::filesystem::remove_all(ca_dir());
    std::vector<std::string> zones = {"zarn"};
    if (r.setup != kNothing) {
      LocalCA ca = open({"zarn"});
      if (r.setup == kInstalled || r.setup == kZonesChanged) {
        ASSERT_TRUE(ca.MarkInstalled());
      }
      if (r.setup == kUnrecorded || r.setup == kOtherRoot) {
        auto j = nlohmann::ordered_json::parse(read("ca.json"));
        j["installed_fingerprint"] =
            r.setup == kUnrecorded ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(std::string(64, 'b'));
        ASSERT_TRUE(base::write_file(ca_file("ca.json"), j.dump(2) + "\n"));
      }
      if (r.setup == kZonesChanged) zones = {"zarn", "tavik"};
      if (r.setup == kBadZones) zones = {};
    }
    std::vector<std::string> log;
    auto ca = TrustedCA(
        state_.path(), zones, "linux", [&](const std::string& l) { log.push_back(l); }, deps());
    EXPECT_EQ(ca.has_value(), r.trusted);
    EXPECT_EQ(log, r.log);
    EXPECT_EQ(base::file_exists(ca_file("ca.json")), r.setup != kNothing);  // never created here
  }

  std::filesystem::remove_all(ca_dir());
  std::vector<std::string> log;
  auto logger = [&](const std::string& l) { log.push_back(l); };
  auto own = OwnBrowserCA(state_.path(), {"zarn", "com"}, logger, deps());
  ASSERT_TRUE(own);
  EXPECT_TRUE(base::file_exists(ca_file("ca.json")));
  EXPECT_EQ(log, (std::vector<std::string>{"public-suffix filter: dropped com (refused: com is a public suffix in the "
                                           "" +
                                           kSnapshotDate +
                                           " list snapshot) — the authority is not constrained to it "
                                           "(docs/admin-zone-list.md §3)"}));
  log.clear();
  EXPECT_FALSE(OwnBrowserCA(state_.path(), {"com"}, logger, deps()));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("the in-app browser has no certificate authority (altls: refusing"));
  EXPECT_TRUE(log[0].ends_with(") — using plain http"));
}

}  // namespace tavik::altls::ca::testing

namespace tavik::altls::ca::testing {

// The folder is made private, and one that is not a folder of ours is refused.
TEST_F(CaTest, TheFolderIsPrivateAndNeverALink) {
  ASSERT_TRUE(base::make_dirs(ca_dir(), 0755));
  ASSERT_EQ(::chmod(ca_dir().c_str(), 0755), 0);
  open({"zarn"});
  EXPECT_EQ(mode_of(ca_dir()), 0700u);

  std::filesystem::remove_all(ca_dir());
  const std::string elsewhere = base::join_path(state_.path(), "elsewhere");
  ASSERT_TRUE(base::make_dirs(elsewhere, 0700));
  ASSERT_EQ(::symlink(elsewhere.c_str(), ca_dir().c_str()), 0);
  auto ca = OpenLocalCA(state_.path(), {"zarn"}, deps());
  ASSERT_FALSE(ca);
  EXPECT_TRUE(ca.error().message().starts_with("altls: ca directory: ")) << ca.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

}  // namespace tavik::altls::ca::testing
