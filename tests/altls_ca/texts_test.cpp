// The text catalogue and the zone sentences built from it.

#include "altls/ca/texts.h"

#include <gtest/gtest.h>

#include "altls/ca/zones.h"
#include "altls/pins/publicsuffix.h"

namespace tavik::altls::ca {
namespace texts_test_detail {

const std::string kListDate = pins::public_suffix_rules().date;

// Placeholders and the framing blank a translation must keep.
std::string shape(const std::string& text) {
  std::string out = text.starts_with(" ") ? "lead-blank" : "";
  for (auto at = text.find('{'); at != std::string::npos; at = text.find('{', at + 1))
    out += "|" + text.substr(at, text.find('}', at) - at + 1);
  return out;
}

}  // namespace texts_test_detail

using namespace texts_test_detail;

TEST(CaTexts, LanguageNormalisation) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {{"de_DE.UTF-8", "de"}, {" RU ", "ru"}, {"cs-CZ", "cs"},   {"pl@euro", "pl"}, {"es.UTF-8", "es"},
              {"fr", "en"},          {"", "en"},     {"english", "en"}, {"de-AT_x", "de"}, {"EN_us", "en"}};
  for (const auto& r : rows) EXPECT_EQ(normalise_lang(r.in), r.out) << r.in;
}

TEST(CaTexts, EnglishTextsAreExact) {
  struct Row {
    const char* key;
    const char* text;
  } rows[] = {
      {"consent_1",
       "To give zarn sites an ordinary padlock, the app creates a small certificate authority on this "
       "device and asks to add it to your trust store."},
      {"consent_2",
       "It is generated on your device and never leaves it. We do not have it; there is no master copy "
       "anywhere."},
      {"consent_limit_head",
       "It is restricted to zarn names. The certificate carries a built-in list of the name "
       "groups it may vouch for"},
      {"consent_limit_tail",
       " and your browser enforces that limit. It cannot be used for your bank, your email, or "
       "any other site."},
      {"consent_4",
       "Every device gets its own. Yours is not the same as anyone else's, so there is no single key "
       "anywhere whose theft would affect other people."},
      {"removal",
       "Removing the certificate is a separate, always-available action, and it never asks for "
       "confirmation the way installing did: it takes something away."},
      {"dropped_zones",
       "public-suffix filter: dropped {zones} — the authority is not constrained to it "
       "(docs/admin-zone-list.md §3)"},
      {"zones_one", " — currently just {zones} —"},
      {"zones_many", " — currently {zones} —"},
      {"zones_and", "and"},
      {"unknown_key", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(say(r.key, "en"), r.text) << r.key;
  EXPECT_TRUE(say("decline", "xx").starts_with("If you would rather not: zarn sites still work"));
  EXPECT_TRUE(say("chain_privacy", "en").starts_with("those providers learn which zarn names you look up."));
  EXPECT_TRUE(say("chain_single_endpoint", "en").starts_with("reading pins from the chain via ONE RPC endpoint"));
  EXPECT_EQ(say("unknown_key", "de"), "");
}

// Every key has its own text in every language, with English's placeholders
// and leading blank.
TEST(CaTexts, EveryLanguageTranslatesEveryKeyWithItsPlaceholders) {
  ASSERT_EQ(text_keys().size(), 13u);
  for (auto key : text_keys()) {
    const std::string en = say(key, "en");
    for (const char* lang : {"cs", "de", "es", "pl", "ru"}) {
      const std::string text = say(key, lang);
      EXPECT_NE(text, en) << key << " " << lang;
      EXPECT_EQ(shape(text), shape(en)) << key << " " << lang;
    }
  }
}

TEST(CaTexts, ZoneSentences) {
  struct Row {
    std::vector<std::string> zones;
    const char* lang;
    const char* sentence;
  } rows[] = {
      {{}, "en", ""},
      {{"", ""}, "en", ""},
      {{"zarn"}, "en", " — currently just .zarn —"},
      {{".zarn"}, "en", " — currently just .zarn —"},
      {{"zarn", "tavik"}, "en", " — currently .zarn and .tavik —"},
      {{"zarn", "", "tavik", "rt"}, "en", " — currently .zarn, .tavik and .rt —"},
      {{"zarn", "tavik", "rt"}, "de_DE.UTF-8", " — derzeit .zarn, .tavik und .rt —"},
      {{"zarn"}, "ru", " — сейчас только .zarn —"},
  };
  for (const auto& r : rows) EXPECT_EQ(zoneList(r.zones, r.lang), r.sentence);
}

TEST(CaTexts, InstallConsentNamesTheZones) {
  auto consent = InstallConsent({"zarn", "tavik"}, "en");
  ASSERT_EQ(consent.size(), 4u);
  EXPECT_EQ(consent[0], say("consent_1", "en"));
  EXPECT_EQ(consent[1], say("consent_2", "en"));
  EXPECT_EQ(consent[2],
            "It is restricted to zarn names. The certificate carries a built-in list of the name groups it may vouch "
            "for — currently .zarn and .tavik — and your browser enforces that limit. It cannot be used for your "
            "bank, your email, or any other site.");
  EXPECT_EQ(consent[3], say("consent_4", "en"));
  EXPECT_EQ(InstallConsent({"zarn"}, "pl")[2],
            say("consent_limit_head", "pl") + " — obecnie tylko .zarn —" + say("consent_limit_tail", "pl"));
}

TEST(CaZones, Normalisation) {
  struct Row {
    std::vector<std::string> in;
    std::vector<std::string> out;
  } rows[] = {
      {{" Zarn. ", "zarn", ""}, {"zarn"}},
      {{"..Tavik..", "RT", "zarn", "rt"}, {"rt", "tavik", "zarn"}},
      {{"\t", "."}, {}},
      {{"b.zarn", "a.zarn", "zarn"}, {"a.zarn", "b.zarn", "zarn"}},
  };
  for (const auto& r : rows) EXPECT_EQ(normaliseZones(r.in), r.out);
  EXPECT_TRUE(sameZones(normaliseZones({"zarn", "tavik"}), normaliseZones({"Tavik", "zarn."})));
  EXPECT_FALSE(sameZones({"tavik", "zarn"}, {"tavik"}));
}

TEST(CaZones, PublicSuffixFilter) {
  struct Row {
    std::vector<std::string> in;
    std::vector<std::string> kept;
    std::vector<DroppedZone> dropped;
  } rows[] = {
      {{"com", "zarn"}, {"zarn"}, {{"com", "com"}}},
      {{"tavik", "example.co.uk", "zarn"}, {"tavik", "zarn"}, {{"example.co.uk", "uk"}}},
      {{"rt", "tavik", "zarn"}, {"rt", "tavik", "zarn"}, {}},
      {{"shop.zarn"}, {"shop.zarn"}, {}},
  };
  for (const auto& r : rows) {
    auto f = filterPublicSuffixZones(r.in);
    EXPECT_EQ(f.kept, r.kept);
    EXPECT_EQ(f.dropped, r.dropped);
  }
  EXPECT_EQ(DroppedZonesNote({}, "en"), "");
  EXPECT_EQ(DroppedZonesNote({{"com", "com"}, {"net", "net"}}, "de"),
            "Public-Suffix-Filter: verworfen com (refused: com is a public suffix in the " + kListDate +
                " list "
                "snapshot); net (refused: net is a public suffix in the " +
                kListDate +
                " list snapshot) — die "
                "Zertifizierungsstelle ist nicht darauf beschränkt (docs/admin-zone-list.md §3)");
  EXPECT_EQ(DroppedZone({"com", "com"}).text("undated"),
            "com (refused: com is a public suffix in the undated list snapshot)");
}

}  // namespace tavik::altls::ca
