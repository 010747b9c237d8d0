// The control-plane call against a loopback server: request, answers, limits.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "firstcontact/firstcontact.h"
#include "http_server.h"
#include "fixture.h"

namespace tavik::firstcontact {
namespace {

using testing::HttpAnswer;
using testing::HttpRequest;
using testing::HttpServer;
using testing::MakeBundle;
using testing::Wire;

httpclient::Client Direct(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return httpclient::Client(ControlClientOptions(timeout));
}

TEST(FetchBundle, RequestCarriesTheFixedBodyAndTheLastReceivedToken) {
  HttpServer cp([n = 0](const HttpRequest&) mutable {
    ++n;
    return HttpAnswer{.body = n == 1 ? testing::WireWithToken(MakeBundle(1), "tok-1") : Wire(MakeBundle(2))};
  });
  RequestValues values;
  values.SetClientVersion("0.18.6");
  values.SetInstallLabel("macOS");
  values.SetInstallID("0123456789abcdef0123456789abcdef");
  std::vector<std::string> saved;
  values.SetTokenSaver([&](const std::string& t) { saved.push_back(t); });

  auto client = Direct();
  auto first = FetchBundle(client, cp.url() + "//", "id-alpha", "s3cret", {}, values);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->V, 1);
  EXPECT_EQ(saved, std::vector<std::string>{"tok-1"});
  values.SetReclaim(true);
  ASSERT_TRUE(FetchBundle(client, cp.url(), "id-alpha", "s3cret", {}, values));

  auto reqs = cp.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/bundle");
  EXPECT_EQ(reqs[0].headers["Content-Type"], "application/json");
  EXPECT_EQ(reqs[0].body,
            R"({"identity_id":"id-alpha","secret":"s3cret","supported_transports":["vless-reality","vless-ws",)"
            R"("vless-grpc","ss-shadowtls","anytls","trojan"],"client_version":"0.18.6",)"
            R"("install_id":"0123456789abcdef0123456789abcdef","install_label":"macOS"})");
  // The token of the first answer goes out with the very next request.
  auto second = nlohmann::json::parse(reqs[1].body);
  EXPECT_EQ(second["install_token"], "tok-1");
  EXPECT_EQ(second["install_reclaim"], true);
}

TEST(FetchBundle, EmptyValuesAreLeftOut) {
  HttpServer cp([](const HttpRequest&) { return HttpAnswer{.body = Wire(MakeBundle(1))}; });
  RequestValues values;
  auto client = Direct();
  ASSERT_TRUE(FetchBundle(client, cp.url(), "i", "s", {}, values));
  auto body = nlohmann::ordered_json::parse(cp.requests().at(0).body);
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"identity_id", "secret", "supported_transports"}));
}

TEST(FetchBundle, EveryAnswerOfTheTable) {
  std::string notice = testing::AccountNotice("displaced", testing::kNow, "inst");
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
    base::ErrorKind kind = base::kNoKind;
    std::string notice = {};
  };
  const Case cases[] = {
      {"deleted", 403, testing::Refusal("account_deleted", notice), "the account has been deleted", kDeleted, notice},
      {"displaced", 403, testing::Refusal("device_displaced", notice),
       "this device was disconnected: the account is in use elsewhere", kDisplaced, notice},
      {"other refusal", 403, testing::Refusal("nope", notice), "unexpected status 403 from control plane"},
      {"refusal not json", 403, "<html>", "unexpected status 403 from control plane"},
      {"404", 404, "", "control plane returned 404 (identity rejected/blocked, or wrong URL)"},
      {"426", 426, "", "this version is no longer served by the control plane — update the app", kNoLongerServed},
      {"429", 429, "", "control plane rate-limited the request (429)"},
      {"500", 500, "", "unexpected status 500 from control plane"},
      {"302 not followed", 302, "", "unexpected status 302 from control plane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer cp([&](const HttpRequest&) {
      return HttpAnswer{.status = c.status, .body = c.body, .headers = {{"Location", "http://127.0.0.1:1/"}}};
    });
    RequestValues values;
    auto client = Direct();
    auto r = FetchBundle(client, cp.url(), "i", "s", {}, values);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().NoticeRaw, c.notice);
    EXPECT_EQ(r.error().Limit, 0);
  }
}

TEST(FetchBundle, BadBundleAndOversizedAnswerAreErrors) {
  HttpServer garbage([](const HttpRequest&) { return HttpAnswer{.body = "{\"v\":\"one\"}"}; });
  auto client = Direct();
  RequestValues values;
  auto r = FetchBundle(client, garbage.url(), "i", "s", {}, values);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(bundle::json::kMalformed)) << r.error().message();

  HttpServer huge([](const HttpRequest&) { return HttpAnswer{.body = std::string(kMaxAnswerBytes + 1, ' ')}; });
  r = FetchBundle(client, huge.url(), "i", "s", {}, values);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(httpclient::kTooLarge)) << r.error().message();
}

TEST(FetchBundle, TimeOutAndCancellationEndTheTransfer) {
  HttpServer stalled([](const HttpRequest&) { return HttpAnswer{.stall = true}; });
  RequestValues values;
  auto quick = Direct(std::chrono::milliseconds(200));
  auto r = FetchBundle(quick, stalled.url(), "i", "s", {}, values);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(httpclient::kTimeout)) << r.error().message();
  EXPECT_TRUE(HttpServer::eventually([&] { return stalled.abandoned() == 1; }));

  // A stop request ends a transfer whose time-out is far away.
  auto slow = Direct(std::chrono::minutes(5));
  std::stop_source stop;
  std::jthread canceller([&] {
    HttpServer::eventually([&] { return stalled.requests().size() == 2; });
    stop.request_stop();
  });
  r = FetchBundle(slow, stalled.url(), "i", "s", stop.get_token(), values);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(httpclient::kCancelled)) << r.error().message();
  EXPECT_TRUE(HttpServer::eventually([&] { return stalled.abandoned() == 2; }));
}

TEST(FetchBundle, DirectClientIgnoresProxyVariables) {
  HttpServer cp([](const HttpRequest&) { return HttpAnswer{.body = Wire(MakeBundle(1))}; });
  // A proxy that does not exist: going through it would fail.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "socks5://127.0.0.1:1", 1);
  RequestValues values;
  auto client = Direct();
  auto r = FetchBundle(client, cp.url(), "i", "s", {}, values);
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  EXPECT_TRUE(r) << r.error().message();
}

TEST(OobChannel, MissingOrDamagedFileReadsAsMissing) {
  testing::TempDir dir;
  ASSERT_TRUE(base::write_file(dir.file("bad.json"), "not json"));
  ASSERT_TRUE(base::write_file(dir.file("good.json"), Wire(MakeBundle(4))));
  for (const char* name : {"absent.json", "bad.json"}) {
    SCOPED_TRACE(name);
    auto r = OobChannel(dir.file(name)).Fetch({});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::kNotFound));
    EXPECT_NE(r.error().message().find("no such file or directory"), std::string::npos);
  }
  auto good = OobChannel(dir.file("good.json")).Fetch({});
  ASSERT_TRUE(good);
  EXPECT_EQ(good->V, 4);
}

TEST(ValidControlURL, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"https://cp.example///", "https://cp.example"},
      {"  https://cp.example/api/ \n", "https://cp.example/api"},
      {"http://localhost:8443", "http://localhost:8443"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9"},
      {"http://[::1]:80", "http://[::1]:80"},
      {"http://cp.example", ""},
      {"http://127.0.0.2", ""},
      {"https://user@cp.example", ""},
      {"https://user:pw@cp.example", ""},
      {"ftp://cp.example", ""},
      {"cp.example", ""},
      {"https://", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ValidControlURL(c.in), c.want);
  }
}

}  // namespace
}  // namespace tavik::firstcontact
