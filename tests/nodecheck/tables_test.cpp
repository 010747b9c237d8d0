// Country guess, classification, target picking and the ladder's reading.

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "nodecheck/nodecheck.h"
#include "support/temp_dir.h"

namespace tavik::nodecheck {
namespace {

using Source = ProbeError::Source;

TEST(Countries, GuessFromMobileCodeAndTimeZone) {
  struct Case {
    std::string_view name, mcc, zone, want;
  };
  const Case cases[] = {
      {"five-digit MCC", "25001", "", "RU"},
      {"MCC with blanks around", "  250 ", "", "RU"},
      {"too short", "25", "", ""},
      {"letter inside", "2a0", "", ""},
      {"unknown code", "310", "", ""},
      {"each MCC row: UA", "255", "", "UA"},
      {"each MCC row: BY", "257", "", "BY"},
      {"each MCC row: KZ", "401", "", "KZ"},
      {"each MCC row: IR", "432", "", "IR"},
      {"each MCC row: CN", "46000", "", "CN"},
      {"zone alone", "", "Europe/Kiev", "UA"},
      {"new spelling of the same zone", "", "Europe/Kyiv", "UA"},
      {"MCC wins over the zone", "460", "Europe/Moscow", "CN"},
      {"unknown MCC falls back to the zone", "310", "Asia/Tehran", "IR"},
      {"zone trimmed", "", " Asia/Almaty\n", "KZ"},
      {"zone matched whole, not by prefix", "", "Europe/Moscow2", ""},
      {"zone case matters", "", "europe/moscow", ""},
      {"far-east RU zone", "", "Asia/Anadyr", "RU"},
      {"unknown zone", "", "Europe/Berlin", ""},
      {"nothing", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GuessCountry(c.mcc, c.zone), c.want);
  }
}

TEST(Countries, LocalTimeZoneSources) {
  testing::TempDir root;
  ASSERT_TRUE(base::make_dirs(root.file("etc")));
  // No file at all: nothing to say.
  EXPECT_EQ(LocalTimeZone("", root.path()), "");

  std::filesystem::create_symlink("/usr/share/zoneinfo/Asia/Omsk", root.file("etc/localtime"));
  EXPECT_EQ(LocalTimeZone("", root.path()), "Asia/Omsk");
  ASSERT_TRUE(base::write_file(root.file("etc/timezone"), "Europe/Minsk\n"));
  EXPECT_EQ(LocalTimeZone("", root.path()), "Europe/Minsk");

  struct Case {
    std::string_view name, tz, want;
  };
  const Case cases[] = {
      {"TZ wins over the files", "Asia/Tehran", "Asia/Tehran"},
      {"leading colon", ":Asia/Tehran", "Asia/Tehran"},
      {"zoneinfo path", ":/usr/share/zoneinfo/Asia/Urumqi", "Asia/Urumqi"},
      {"blank TZ is unset", "  ", "Europe/Minsk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LocalTimeZone(c.tz, root.path()), c.want);
  }

  // An empty /etc/timezone defers to the link.
  ASSERT_TRUE(base::write_file(root.file("etc/timezone"), "\n"));
  EXPECT_EQ(LocalTimeZone("", root.path()), "Asia/Omsk");
  EXPECT_EQ(CountryFromTimeZone(LocalTimeZone("", root.path())), "RU");
}

TEST(Classify, PlatformFailuresToModes) {
  struct Case {
    std::string_view name;
    std::optional<ProbeError> err;
    std::string_view want;
  };
  const Case cases[] = {
      {"no error", std::nullopt, "ok"},
      {"our deadline", ProbeError{Source::kDeadline, 0, ""}, "timeout"},
      {"kernel time-out", ProbeError{Source::kSystem, ETIMEDOUT, ""}, "timeout"},
      {"alert from the peer", ProbeError{Source::kTlsAlert, 40, ""}, "tls_alert"},
      {"network unreachable", ProbeError{Source::kSystem, ENETUNREACH, ""}, "unreachable"},
      {"host unreachable", ProbeError{Source::kSystem, EHOSTUNREACH, ""}, "unreachable"},
      {"network down", ProbeError{Source::kSystem, ENETDOWN, ""}, "unreachable"},
      {"name not known", ProbeError{Source::kResolver, EAI_NONAME, ""}, "dns"},
      {"resolver failing", ProbeError{Source::kResolver, EAI_AGAIN, ""}, "dns"},
      {"refused", ProbeError{Source::kSystem, ECONNREFUSED, ""}, "refused"},
      {"reset", ProbeError{Source::kSystem, ECONNRESET, ""}, "reset"},
      {"broken pipe", ProbeError{Source::kSystem, EPIPE, ""}, "reset"},
      {"end of stream", ProbeError{Source::kEndOfStream, 0, ""}, "closed"},
      {"cancelled by the caller", ProbeError{Source::kCancelled, 0, ""}, "other"},
      {"other TLS failure", ProbeError{Source::kTls, 0, ""}, "other"},
      {"other system error", ProbeError{Source::kSystem, EACCES, ""}, "other"},
      {"errno of another source is not read as one", ProbeError{Source::kTls, ECONNREFUSED, ""}, "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify(c.err), c.want);
  }
}

std::vector<std::string> hosts_of(const std::vector<Target>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.Tier + " " + t.Host);
  return out;
}

TEST(Ladder, LaddersByCountry) {
  auto ru = LadderFor("ru");
  ASSERT_EQ(ru.size(), 9u);
  const std::string_view tiers[] = {kForeign,  kForeign, kForeign, kDomestic, kDomestic,
                                    kDomestic, kState,   kState,   kState};
  for (std::size_t i = 0; i < ru.size(); ++i) {
    SCOPED_TRACE(ru[i].Host);
    EXPECT_EQ(ru[i].Tier, tiers[i]);
    EXPECT_TRUE(ru[i].Host.ends_with(":443"));
    EXPECT_EQ(ru[i].Host, ru[i].Name + ":443");
  }
  EXPECT_EQ(LadderFor("RU"), ru);
  const std::vector<Target> foreign(ru.begin(), ru.begin() + 3);
  for (std::string_view country : {"DE", "", "UA", "xx"}) {
    SCOPED_TRACE(country);
    EXPECT_EQ(LadderFor(country), foreign);
  }
  // A fresh copy each time: changing one never changes the table.
  ru[0].Host = "changed:1";
  EXPECT_NE(LadderFor("RU")[0].Host, "changed:1");
  EXPECT_EQ(LadderCountries(), std::vector<std::string>{"RU"});
}

TEST(Ladder, PickTargetsOnePerTierBySeed) {
  auto ru = LadderFor("RU");
  struct Case {
    std::string_view name, country;
    std::int64_t seed;
    std::vector<Target> want;
  };
  const Case cases[] = {
      {"RU seed 0", "RU", 0, {ru[0], ru[3], ru[6]}},
      {"RU seed 4: the second of each", "RU", 4, {ru[1], ru[4], ru[7]}},
      {"RU seed 5", "RU", 5, {ru[2], ru[5], ru[8]}},
      {"negative seed uses its magnitude", "RU", -4, {ru[1], ru[4], ru[7]}},
      {"most negative seed", "RU", INT64_MIN, {ru[2], ru[5], ru[8]}},  // 2^63 mod 3 = 2
      {"fallback ladder", "US", 7, {ru[1]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hosts_of(PickTargets(c.country, c.seed)), hosts_of(c.want));
  }
}

Result outcome(std::string_view stage, std::string_view mode) {
  Result r;
  r.Stage = std::string(stage);
  r.Mode = std::string(mode);
  return r;
}

TEST(Ladder, ReadVerdicts) {
  const auto ok = outcome("tls", "ok");
  struct Case {
    std::string_view name;
    TierResults results;
    std::string_view want;
  };
  const Case cases[] = {
      {"nothing at all", {}, "inconclusive"},
      {"no foreign results", {{"domestic", {ok}}}, "inconclusive"},
      {"foreign reached", {{"foreign", {ok}}}, "network_fine"},
      {"foreign alert counts as reached", {{"foreign", {outcome("tcp", "tls_alert")}}}, "network_fine"},
      {"one of several foreign reached",
       {{"foreign", {outcome("none", "timeout"), ok}}, {"domestic", {outcome("none", "timeout")}}},
       "network_fine"},
      {"broad allow-list",
       {{"foreign", {outcome("tcp", "reset")}}, {"domestic", {ok}}, {"state", {ok}}},
       "allowlist_broad"},
      {"narrow allow-list",
       {{"foreign", {outcome("tcp", "reset")}}, {"domestic", {outcome("none", "timeout")}}, {"state", {ok}}},
       "allowlist_narrow"},
      {"all three failing",
       {{"foreign", {outcome("tcp", "reset")}},
        {"domestic", {outcome("none", "timeout")}},
        {"state", {outcome("none", "refused")}}},
       "connection_broken"},
      {"cut during the handshake is not reached",
       {{"foreign", {outcome("tcp", "closed")}}, {"state", {outcome("tcp", "reset")}}},
       "connection_broken"},
      {"ok without a connection is not reached", {{"foreign", {outcome("none", "ok")}}}, "inconclusive"},
      {"fallback: name failure", {{"foreign", {outcome("none", "dns")}}}, "connection_broken"},
      {"fallback: unreachable at any stage",
       {{"foreign", {outcome("none", "unreachable"), outcome("tcp", "dns")}}},
       "connection_broken"},
      {"fallback: time-out", {{"foreign", {outcome("none", "timeout")}}}, "inconclusive"},
      {"fallback: one time-out among unreachables",
       {{"foreign", {outcome("none", "unreachable"), outcome("none", "timeout")}}},
       "inconclusive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.results), c.want);
  }
}

TEST(Probes, FailuresBeforeAnyConnection) {
  // A dial function that fails tells the probe nothing reached the site.
  DialFunc unreachable = [](const Context&, std::string_view, std::string_view) {
    return std::expected<base::UniqueFd, ProbeError>(std::unexpect, ProbeError{Source::kSystem, ENETUNREACH, ""});
  };
  base::ManualClock clock;
  auto tcp = TCP({}, unreachable, "192.0.2.1:443", std::chrono::seconds(1), clock);
  EXPECT_EQ(tcp.Stage, "none");
  EXPECT_EQ(tcp.Mode, "unreachable");
  EXPECT_EQ(tcp.ServerName, "");
  ASSERT_TRUE(tcp.Err);
  auto tls = TLSHandshake({}, unreachable, "192.0.2.1:443", "example.org", std::chrono::seconds(1), clock);
  EXPECT_EQ(tls.Stage, "none");
  EXPECT_EQ(tls.Mode, "unreachable");
  EXPECT_EQ(tls.ServerName, "example.org");

  // The dial is handed the probe's deadline: 8 s when none is given, else the
  // time-out, never later than the caller's own deadline.
  std::optional<base::SteadyTime> seen;
  DialFunc record = [&](const Context& ctx, std::string_view network, std::string_view) {
    EXPECT_EQ(network, "tcp");
    seen = ctx.deadline;
    return std::expected<base::UniqueFd, ProbeError>(std::unexpect, ProbeError{Source::kDeadline, 0, ""});
  };
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(TCP({}, record, "a:1", std::chrono::seconds(0), clock).Mode, "timeout");
  ASSERT_TRUE(seen);
  EXPECT_GE(*seen - before, std::chrono::seconds(8));
  EXPECT_LT(*seen - before, std::chrono::seconds(9));
  Context early{{}, std::chrono::steady_clock::now() + std::chrono::seconds(1)};
  TCP(early, record, "a:1", std::chrono::seconds(30), clock);
  EXPECT_EQ(seen, early.deadline);

  // Took runs from the start of the probe, dial included, on the probe's clock.
  DialFunc slow = [&](const Context&, std::string_view, std::string_view) {
    clock.advance(std::chrono::seconds(3));
    return std::expected<base::UniqueFd, ProbeError>(std::unexpect, ProbeError{Source::kSystem, ECONNREFUSED, ""});
  };
  EXPECT_EQ(TCP({}, slow, "a:1", std::chrono::seconds(5), clock).Took, std::chrono::seconds(3));
  auto refused = TLSHandshake({}, slow, "a:1", "", std::chrono::seconds(5), clock);
  EXPECT_EQ(refused.Took, std::chrono::seconds(3));
  EXPECT_EQ(refused.Mode, "refused");

  // The system dialer refuses what it cannot dial before touching the network.
  auto bad = system_dial({}, "tcp", "no-port-here");
  ASSERT_FALSE(bad);
  EXPECT_EQ(classify(bad.error()), "other");
}

}  // namespace
}  // namespace tavik::nodecheck
