#include "altls/bridge/diagnose.h"

#include <gtest/gtest.h>

#include "altls/pins/errors.h"

namespace tavik::altls::bridge {
namespace {

TEST(Diagnose, EachKindThroughWrappingGivesItsRow) {
  struct Case {
    base::Error err;
    bool stale;
    const char* kind;
    const char* title;
  };
  const Case cases[] = {
      {pins::error(pins::ErrNoPin), true, "zone_list_stale", "This app needs an update to open this site"},
      {pins::error(pins::ErrNoPin), false, "no_pin", "No key fingerprint published for this name"},
      {pins::error(pins::ErrKeyMismatch), true, "key_mismatch", "This is not the site it claims to be"},
      {pins::error(pins::ErrUnreachable), false, "unreachable", "The site did not answer"},
      {pins::error(pins::ErrResolverDown), false, "resolver_unavailable", "This name could not be looked up"},
      {pins::error(pins::ErrNameUnknown), false, "name_not_resolved", "This name did not resolve"},
      {pins::error(pins::ErrChainUnsettled), false, "chain_unavailable",
       "This name could not be checked against the chain"},
      {pins::error(pins::ErrAbsoluteLinks), false, "absolute_links", "This page cannot work over plain http"},
      {pins::error(pins::ErrPiecesFailed), false, "other", "This site could not be verified"},
      {base::Error("plain failure"), true, "other", "This site could not be verified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const base::Error wrapped = base::errorf("zarn internet: %w", base::errorf("fetch: %w", c.err));
    const auto d = Diagnose("site.zarn", wrapped, c.stale);
    EXPECT_EQ(d.Kind, c.kind);
    EXPECT_EQ(d.Title, c.title);
    EXPECT_EQ(d.Site, "site.zarn");
    EXPECT_EQ(d.Err, wrapped);
    EXPECT_FALSE(d.Explanation.empty());
    EXPECT_FALSE(d.Advice.empty());
  }
}

TEST(Diagnose, NoPinTextsAndUnknownSite) {
  const auto d = Diagnose("", pins::wrapf(pins::ErrNoPin, "%w: empty name"), false);
  EXPECT_EQ(d.Site, "(unknown site)");
  EXPECT_EQ(d.Explanation,
            "The owner of this name has not published the fingerprint of their TLS key on-chain, so there is nothing "
            "to check the site against.");
  EXPECT_EQ(d.Advice,
            "Nothing you can do from here \u2014 the site's owner publishes it. zarn will not connect unverified.");
}

TEST(ErrorPage, CarriesEveryTextEscaped) {
  const auto d = Diagnose("a<b>.zarn", base::Error("bad \"thing\" & <script>"), false);
  const std::string page = error_page(d);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(page.find("<title>This site could not be verified</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>This site could not be verified</h1>"), std::string::npos);
  EXPECT_NE(page.find("<code>a&lt;b&gt;.zarn</code>"), std::string::npos);
  EXPECT_NE(page.find("<p>Something went wrong that zarn does not have a specific explanation for. The details below "
                      "are for a bug report.</p>"),
            std::string::npos);
  EXPECT_NE(page.find("bad &#34;thing&#34; &amp; &lt;script&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("max-width:38rem"), std::string::npos);
}

}  // namespace
}  // namespace tavik::altls::bridge
