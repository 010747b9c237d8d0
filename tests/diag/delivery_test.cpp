// The delivery ladder's order and direct pacing, the support routes and
// address notes, with the HTTP exchange replaced by recorded functions; the
// real exchange is tested against the devnet collector in diag_delivery.

#include "diag/delivery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/consent.h"
#include "diag/history.h"
#include "diag/support.h"
#include "support/temp_dir.h"

namespace tavik::diag {
namespace delivery_test {

using namespace std::chrono_literals;
const Time kT0 = Time(std::chrono::seconds(1'700'000'000));

struct Calls {
  std::vector<std::string> names;
};

Sender fake_sender(Calls& calls, std::string name, bool direct, bool works) {
  return Sender{name, direct, [&calls, name, works](std::string_view) -> base::Status {
                  calls.names.push_back(name);
                  if (works) return base::ok();
                  return base::fail(name + " failed");
                }};
}

TEST(DiagLadder, TriesSendersInOrderAndHonoursDirectConsent) {
  struct Case {
    std::string_view label;
    bool tunnel_works, direct_works, consented;
    std::string want;  // empty: no route
    std::vector<std::string> tried;
  };
  const Case cases[] = {
      {"tunnel first", true, true, true, "tunnel", {"tunnel"}},
      {"falls to direct", false, true, true, "direct", {"tunnel", "direct"}},
      {"direct not consented", false, true, false, "", {"tunnel"}},
      {"both fail", false, false, true, "", {"tunnel", "direct"}},
  };
  for (const auto& c : cases) {
    Calls calls;
    Ladder l;
    l.ConsentedDirect = c.consented;
    l.Senders = {fake_sender(calls, "tunnel", false, c.tunnel_works),
                 fake_sender(calls, "direct", true, c.direct_works)};
    auto got = l.Deliver("{}", kT0);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.label;
      EXPECT_TRUE(got.error().is(kNoRoute));
      EXPECT_EQ(got.error().message(), "diag: no route for the report");
    } else {
      ASSERT_TRUE(got) << c.label;
      EXPECT_EQ(*got, c.want);
    }
    EXPECT_EQ(calls.names, c.tried) << c.label;
    EXPECT_EQ(l.lastDirect.has_value(), c.want == "direct") << c.label;
  }
}

TEST(DiagLadder, DirectAllowedInABurstOrAfterTheCooldown) {
  struct Case {
    Duration since_last;
    Duration gap;
    bool allowed;
  };
  const Case cases[] = {
      {0s, 0ns, true}, {119s, 0ns, true}, {120s, 0ns, false}, {5h, 0ns, false},
      {6h, 0ns, true}, {7h, 0ns, true},   {4min, 5min, true}, {5min, 5min, false},
  };
  for (const auto& c : cases) {
    Ladder l;
    l.DirectGap = c.gap;
    EXPECT_TRUE(l.directAllowed(kT0));
    l.lastDirect = kT0;
    EXPECT_EQ(l.directAllowed(kT0 + c.since_last), c.allowed)
        << std::chrono::duration_cast<std::chrono::seconds>(c.since_last).count();
  }
  // A refused direct sender is skipped and lastDirect stays.
  Calls calls;
  Ladder l;
  l.ConsentedDirect = true;
  l.lastDirect = kT0;
  l.Senders = {fake_sender(calls, "direct", true, true)};
  EXPECT_FALSE(l.Deliver("{}", kT0 + 1h));
  EXPECT_TRUE(calls.names.empty());
  EXPECT_EQ(*l.lastDirect, kT0);
}

TEST(DiagLadder, BuildsTunnelThenDirectSendersPerAddress) {
  Collector c;
  c.URLs = {"https://a.test/v1/probe", "https://b.test/v1/probe"};
  struct Case {
    std::string socks;
    bool direct;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"127.0.0.1:1080", true, {"tunnel", "tunnel", "direct", "direct"}},
      {"127.0.0.1:1080", false, {"tunnel", "tunnel"}},
      {"", true, {"direct", "direct"}},
      {"", false, {}},
  };
  for (const auto& k : cases) {
    Ladder l = BuildLadder(k.socks, k.direct, c);
    std::vector<std::string> names;
    for (const auto& s : l.Senders) {
      names.push_back(s.Name);
      EXPECT_EQ(s.Direct, s.Name == "direct");
    }
    EXPECT_EQ(names, k.names);
    EXPECT_EQ(l.ConsentedDirect, k.direct);
    EXPECT_EQ(l.DirectCooldown, Duration(6h));
    EXPECT_FALSE(l.lastDirect);
  }
  EXPECT_EQ(SupportURLs(c.URLs), (std::vector<std::string>{"https://a.test/v1/support", "https://b.test/v1/support"}));
  EXPECT_EQ(SupportURLs({"https://c.test/api"}), std::vector<std::string>{"https://c.test/api/v1/support"});
}

TEST(DiagLadder, SplitsHostAndPort) {
  struct Case {
    std::string_view in;
    std::optional<std::pair<std::string, std::uint16_t>> want;
  };
  const Case cases[] = {
      {"127.0.0.1:1080", std::pair{std::string("127.0.0.1"), 1080}},
      {"[::1]:9", std::pair{std::string("::1"), 9}},
      {"localhost:65535", std::pair{std::string("localhost"), 65535}},
      {"127.0.0.1", std::nullopt},
      {"::1:80", std::nullopt},
      {"h:0", std::nullopt},
      {"h:65536", std::nullopt},
      {":80", std::nullopt},
      {"h:8x", std::nullopt},
      {"[::1]80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_host_port(c.in), c.want) << c.in;
}

// ---- support ----

SupportInput support_input(const testing::TempDir& d) {
  SupportInput in;
  in.StateDir = d.path();
  in.AppVersion = "0.18.6";
  in.Platform = "linux";
  in.Network = "wired";
  in.Country = "RU";
  in.Now = kT0;
  in.collector.URLs = {"https://c.test/v1/probe"};
  return in;
}

httpclient::DialFunc some_outside() {
  return [](const httpclient::DialContext&, const std::string&, std::uint16_t) -> base::Result<bypass::Conn> {
    return base::fail("not dialled in these tests");
  };
}

TEST(DiagSupport, PlansRoutesByTunnelAddressAndBlocking) {
  testing::TempDir d;
  struct Case {
    std::string_view label;
    std::string socks;
    bool include, outside;
    std::string blocked;
    SupportPlan want;
  };
  const Case cases[] = {
      {"no tunnel", "", true, true, "", {{"direct"}, ""}},
      {"no tunnel, no address", "", false, false, "", {{"direct"}, ""}},
      {"escape possible", "127.0.0.1:1", true, true, "", {{"outside", "tunnel"}, ""}},
      {"kill switch", "127.0.0.1:1", true, true, "kill_switch", {{"tunnel"}, "kill_switch"}},
      {"no outside dialer", "127.0.0.1:1", true, false, "", {{"tunnel"}, "no_escape"}},
      {"address not wanted", "127.0.0.1:1", false, true, "", {{"tunnel", "direct"}, ""}},
  };
  for (const auto& c : cases) {
    SupportInput in = support_input(d);
    in.SocksAddr = c.socks;
    in.IncludeAddress = c.include;
    if (c.outside) in.Outside = some_outside();
    in.Blocked = c.blocked;
    EXPECT_EQ(plan_support_routes(in), c.want) << c.label;
  }
}

TEST(DiagSupport, NotesAndRoutesWithRecordedPosts) {
  struct Case {
    std::string_view label;
    std::string socks;
    bool include;
    std::string blocked;
    std::vector<std::string> failing;  // routes whose post fails
    bool kept;                         // what the collector answers in address_kept
    std::vector<std::string> tried;
    std::string via, note;
  };
  const Case cases[] = {
      {"outside works", "127.0.0.1:1", true, "", {}, true, {"outside"}, "outside", ""},
      {"outside works, address not kept", "127.0.0.1:1", true, "", {}, false, {"outside"}, "outside", "not_kept"},
      {"escape failed", "127.0.0.1:1", true, "", {"outside"}, false, {"outside", "tunnel"}, "tunnel", "escape_failed"},
      {"kill switch", "127.0.0.1:1", true, "kill_switch", {}, false, {"tunnel"}, "tunnel", "kill_switch"},
      {"tunnel first, address not wanted", "127.0.0.1:1", false, "", {}, false, {"tunnel"}, "tunnel", ""},
      {"tunnel fails, direct", "127.0.0.1:1", false, "", {"tunnel"}, false, {"tunnel", "direct"}, "direct", ""},
      {"no tunnel", "", true, "", {}, false, {"direct"}, "direct", "not_kept"},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    History h = NewHistory(d.path());
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(h.Append(Entry{.at = i, .trigger = "startup"}));
    SupportInput in = support_input(d);
    in.SocksAddr = c.socks;
    in.IncludeAddress = c.include;
    in.Outside = some_outside();
    in.Blocked = c.blocked;
    std::vector<std::string> tried;
    std::string body_seen;
    in.Post = [&](const std::string& route, const std::string& url, std::string_view body,
                  std::stop_token) -> base::Result<httpclient::Response> {
      tried.push_back(route);
      body_seen = body;
      EXPECT_EQ(url, "https://c.test/v1/support");
      if (std::find(c.failing.begin(), c.failing.end(), route) != c.failing.end())
        return base::fail("connection refused");
      std::string kept = c.kept ? "true" : "false";
      return httpclient::Response{.status = 200,
                                  .body = R"({"code":"K7","expires_at":99,"address_kept":)" + kept +
                                          R"(,"via":"x","runs":77,"address_note":"y"})"};
    };
    auto got = SendToSupport({}, in);
    ASSERT_TRUE(got) << c.label << ": " << got.error().message();
    EXPECT_EQ(tried, c.tried) << c.label;
    EXPECT_EQ(got->code, "K7");
    EXPECT_EQ(got->expires_at, 99);
    EXPECT_EQ(got->address_kept, c.kept);
    EXPECT_EQ(got->via, c.via) << c.label;
    EXPECT_EQ(got->address_note, c.note) << c.label;
    EXPECT_EQ(got->runs, 3);
    EXPECT_EQ(body_seen, encode_support_upload(in, 1'700'000'000, h.Recent(200))) << c.label;
  }
}

TEST(DiagSupport, UploadBodyKeysInOrder) {
  testing::TempDir d;
  SupportInput in = support_input(d);
  in.IncludeAddress = true;
  EXPECT_EQ(
      encode_support_upload(in, 5, {Entry{.at = 2, .trigger = "user_action"}, Entry{.at = 1, .trigger = "startup"}}),
      R"({"v":1,"sent_at":5,"app_version":"0.18.6","platform":"linux","network":"wired","country":"RU",)"
      R"("include_address":true,"history":[{"at":2,"trigger":"user_action"},{"at":1,"trigger":"startup"}]})");
  in = SupportInput{};
  EXPECT_EQ(encode_support_upload(in, 5, {}), R"({"v":1,"sent_at":5,"include_address":false,"history":[]})");
}

TEST(DiagSupport, AnswersThatAreNotACode) {
  struct Case {
    std::string_view body;
    bool ok;
  };
  const Case cases[] = {
      {R"({"code":"A1"})", true},
      {R"({"code":"A1","expires_at":5,"address_kept":true,"extra":[1]})", true},
      {R"({"code":""})", false},
      {R"({"expires_at":5})", false},
      {R"({"code":7})", false},
      {R"({"code":"A1","expires_at":"soon"})", false},
      {R"({"code":"A1","address_kept":"yes"})", false},
      {R"(["A1"])", false},
      {"<html>", false},
      {"", false},
      {R"({"code":"A1")", false},
  };
  for (const auto& c : cases) {
    auto r = parse_support_answer(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    if (!r) {
      EXPECT_TRUE(r.error().is(kNotACode));
      EXPECT_EQ(r.error().message(), "diag: the collector's answer was not a code");
    }
  }
}

TEST(DiagSupport, RefusesBeforeSendingAndReportsFailures) {
  struct Case {
    std::string_view label;
    bool consent_off, history;
    std::vector<long> statuses;  // one answer per try; 0: a body that is no code
    base::ErrorKind kind;
    std::string message;
    int posts;
  };
  const Case cases[] = {
      {"switched off", true, true, {200}, kSwitchedOff, "diag: diagnostics are switched off", 0},
      {"no history", false, false, {200}, kNoChecks, "diag: no checks recorded", 0},
      {"500 then empty code", false, true, {500, 0}, kNotACode, "diag: the collector's answer was not a code", 2},
      {"empty code then 503",
       false,
       true,
       {0, 503},
       kAnswered,
       "diag: https://c.test/v1/support answered 503 Service Unavailable",
       2},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    if (c.consent_off) {
      ASSERT_TRUE(SaveConsent(d.path(), false));
    }
    if (c.history) {
      ASSERT_TRUE(NewHistory(d.path()).Append(Entry{.at = 1, .trigger = "startup"}));
    }
    SupportInput in = support_input(d);
    in.SocksAddr = "127.0.0.1:1";  // tunnel, then direct
    std::size_t posts = 0;
    in.Post = [&](const std::string&, const std::string&, std::string_view,
                  std::stop_token) -> base::Result<httpclient::Response> {
      long s = c.statuses[std::min(posts, c.statuses.size() - 1)];
      ++posts;
      if (s == 0) return httpclient::Response{.status = 200, .body = R"({"code":""})"};
      return httpclient::Response{.status = s, .body = R"({"code":"NO"})"};
    };
    auto got = SendToSupport({}, in);
    ASSERT_FALSE(got) << c.label;
    EXPECT_TRUE(got.error().is(c.kind)) << c.label;
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(posts, static_cast<std::size_t>(c.posts)) << c.label;
  }
}

}  // namespace delivery_test
}  // namespace tavik::diag
