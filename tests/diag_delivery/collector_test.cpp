// Reports and support uploads posted over HTTPS to the devnet collector, a
// real process on loopback, for each of its answer modes; what arrived is
// read back from the collector's own records.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "diag/delivery.h"
#include "diag/history.h"
#include "diag/spool.h"
#include "diag/support.h"
#include "httpclient/httpclient.h"
#include "support/devnet.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "socksauth/socksauth.h"
#include "socks_relay.h"

namespace tavik::diag {
namespace collector_test {

using namespace std::chrono_literals;
using nlohmann::json;

const Time kT0 = Time(std::chrono::seconds(1'700'000'000));

class CollectorProcess {
 public:
  explicit CollectorProcess(const testing::TempDir& dir) : cert_dir_(dir.file("tls")) {
    std::string log = dir.file("collector.log");
    FILE* f =
        testing::spawnWithOutput({"/usr/bin/python3", std::string(TAVIK_SOURCE_DIR) + "/tools/devnet/collector.py",
                                  "--cert-dir", cert_dir_, "--port", "0"},
                                 log, pid_);
    char line[256] = {0};
    bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!got) throw std::runtime_error("collector did not start; see " + log);
    std::string s(line);
    port_ = std::stoi(s.substr(s.rfind(':') + 1));
  }
  ~CollectorProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  std::string base(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_);
  }
  std::string ca_file() const { return cert_dir_ + "/node-cert.pem"; }

  // kept: what uploads are told about the address; null follows the upload.
  void mode(std::string_view m, double stall_seconds = 30, json kept = nullptr) const {
    auto r = client().Post(base() + "/admin/mode", "application/json",
                           json{{"mode", m}, {"stall_seconds", stall_seconds}, {"address_kept", kept}}.dump());
    if (!r || r->status != 200) throw std::runtime_error("admin mode failed");
  }
  json records() const {
    auto r = client().Get(base() + "/admin/records");
    if (!r || r->status != 200) throw std::runtime_error("admin records failed");
    return json::parse(r->body)["records"];
  }

 private:
  httpclient::Client client() const {
    return httpclient::Client(httpclient::Options{.timeout = 10s, .ca_file = ca_file()});
  }
  std::string cert_dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class DiagCollector : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    collector_ = new CollectorProcess(*dir_);
  }
  static void TearDownTestSuite() {
    delete collector_;
    delete dir_;
  }
  Collector target(Duration post_timeout = 20s) const {
    return Collector{
        .URLs = {collector_->base() + "/v1/probe"}, .ca_file = collector_->ca_file(), .PostTimeout = post_timeout};
  }
  static testing::TempDir* dir_;
  static CollectorProcess* collector_;
};
testing::TempDir* DiagCollector::dir_ = nullptr;
CollectorProcess* DiagCollector::collector_ = nullptr;

TEST_F(DiagCollector, ReportsPerAnswerMode) {
  struct Case {
    std::string_view mode;
    bool delivered;
    base::ErrorKind post_kind;  // the kind post_report fails with
    std::string_view post_message;
  };
  const Case cases[] = {
      {"ok", true, base::kNoKind, ""},
      {"empty_code", true, base::kNoKind, ""},  // a report needs a 2xx only
      {"not_json", true, base::kNoKind, ""},
      {"oversized", true, base::kNoKind, ""},
      {"500", false, kAnswered, "answered 500 Internal Server Error"},
      {"stall", false, httpclient::kTimeout, ""},
  };
  for (const auto& c : cases) {
    collector_->mode(c.mode, 3);
    Collector col = target(1s);
    Report rep{.probe_id = "0123456789abcdef0123456789abcdef",
               .sent_at = 1'700'000'000,
               .country = "RU",
               .checks = {Check{.test = "t2", .stage = "tcp", .mode = "ok", .node_id = "n1", .took_ms = 12}}};
    std::string bytes = encode_report(rep);
    Ladder ladder = BuildLadder("", true, col);
    auto got = ladder.Deliver(bytes, kT0);
    EXPECT_EQ(got.has_value(), c.delivered) << c.mode;
    if (got) {
      EXPECT_EQ(*got, "direct");
    } else {
      EXPECT_TRUE(got.error().is(kNoRoute)) << c.mode;
      auto post = post_report(col.URLs[0], bytes, httpclient::Options{.timeout = 1s, .ca_file = col.ca_file});
      ASSERT_FALSE(post) << c.mode;
      EXPECT_TRUE(post.error().is(c.post_kind)) << c.mode << ": " << post.error().message();
      EXPECT_NE(post.error().message().find(c.post_message), std::string::npos) << post.error().message();
    }
    json rec = collector_->records().back();
    EXPECT_EQ(rec["path"], "/v1/probe");
    EXPECT_EQ(rec["peer"], "127.0.0.1");
    EXPECT_EQ(rec["mode"], c.mode);
    EXPECT_EQ(rec["body"], bytes) << c.mode;
  }
}

TEST_F(DiagCollector, SpoolDrainsInOrderAndKeepsWhatFailed) {
  testing::TempDir d;
  auto q = NewQueue(d.file("diag_queue"), 0);
  ASSERT_TRUE(q);
  std::vector<std::string> want;
  for (int i = 0; i < 3; ++i) {
    Report r{.probe_id = "p" + std::to_string(i)};
    ASSERT_TRUE((*q)->Add(kT0 + std::chrono::seconds(i), r));
    want.push_back(encode_report(r));
  }
  Ladder ladder = BuildLadder("", true, target());
  auto send = [&](std::string_view b) -> base::Status {
    auto r = ladder.Deliver(b, kT0);
    if (!r) return std::unexpected(r.error());
    return base::ok();
  };

  collector_->mode("500");
  auto failed = (*q)->Drain(send);
  EXPECT_EQ(failed.delivered, 0);
  EXPECT_FALSE(failed.status);
  EXPECT_EQ((*q)->Pending(), 3);

  collector_->mode("ok");
  std::size_t before = collector_->records().size();
  auto drained = (*q)->Drain(send);
  EXPECT_EQ(drained.delivered, 3);
  EXPECT_TRUE(drained.status);
  EXPECT_EQ((*q)->Pending(), 0);
  json recs = collector_->records();
  ASSERT_EQ(recs.size(), before + 3);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(recs[before + i]["body"], want[i]);
}

SupportInput upload_input(const testing::TempDir& d, const Collector& col, bool include) {
  History h = NewHistory(d.path());
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(h.Append(Entry{.at = 1'700'000'000 + i, .trigger = "startup"}));
  SupportInput in;
  in.StateDir = d.path();
  in.AppVersion = "0.18.6";
  in.Platform = "linux";
  in.Network = "wired";
  in.Country = "DE";
  in.IncludeAddress = include;
  in.Now = kT0;
  in.collector = col;
  return in;
}

TEST_F(DiagCollector, SupportUploadPerAnswerMode) {
  struct Case {
    std::string_view mode;
    base::ErrorKind kind;  // kNoKind: success
    std::string_view message;
  };
  const Case cases[] = {
      {"ok", base::kNoKind, ""},
      {"500", kAnswered, "/v1/support answered 500 Internal Server Error"},
      {"empty_code", kNotACode, "diag: the collector's answer was not a code"},
      {"not_json", kNotACode, "diag: the collector's answer was not a code"},
      {"oversized", kNotACode, "diag: the collector's answer was not a code"},
      {"stall", httpclient::kTimeout, ""},
  };
  for (const auto& c : cases) {
    collector_->mode(c.mode, 3);
    testing::TempDir d;
    SupportInput in = upload_input(d, target(), true);
    in.Deadline = 1s;
    auto got = SendToSupport({}, in);
    if (c.kind == base::kNoKind) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_FALSE(got->code.empty());
      EXPECT_GT(got->expires_at, 0);
      EXPECT_TRUE(got->address_kept);
      EXPECT_EQ(got->via, "direct");
      EXPECT_EQ(got->address_note, "");
      EXPECT_EQ(got->runs, 3);
    } else {
      ASSERT_FALSE(got) << c.mode;
      EXPECT_TRUE(got.error().is(c.kind)) << c.mode << ": " << got.error().message();
      EXPECT_NE(got.error().message().find(c.message), std::string::npos) << got.error().message();
    }
    json rec = collector_->records().back();
    EXPECT_EQ(rec["path"], "/v1/support");
    EXPECT_EQ(rec["peer"], "127.0.0.1");
    EXPECT_EQ(rec["mode"], c.mode);
    json upload = json::parse(rec["body"].get<std::string>());
    EXPECT_EQ(upload["include_address"], true);
    EXPECT_EQ(upload["sent_at"], 1'700'000'000);
    EXPECT_EQ(upload["country"], "DE");
    ASSERT_EQ(upload["history"].size(), 3u);
    EXPECT_EQ(upload["history"][0]["at"], 1'700'000'003);
  }
}

TEST_F(DiagCollector, SupportLeavesOutsideTheTunnelWithTheNameResolvedThroughIt) {
  collector_->mode("ok");
  struct Case {
    std::string_view label;
    bool resolves;
    std::string via;  // empty: the upload fails
  };
  const Case cases[] = {{"outside route", true, "outside"}, {"outside fails, tunnel refused", false, ""}};
  for (const auto& c : cases) {
    testing::TempDir d;
    Collector col = target();
    col.URLs = {collector_->base("localhost") + "/v1/probe"};
    SupportInput in = upload_input(d, col, true);
    in.SocksAddr = "127.0.0.1:" + std::to_string(testing::freePort());
    std::vector<std::string> asked, dialled;
    in.Resolve = [&](const std::string& host, std::stop_token) -> base::Result<std::vector<std::string>> {
      asked.push_back(host);
      if (!c.resolves) return base::fail("no answer through the tunnel");
      return std::vector<std::string>{"127.0.0.1"};
    };
    in.Outside = [&](const httpclient::DialContext& ctx, const std::string& host, std::uint16_t port) {
      dialled.push_back(host);
      return httpclient::DialTCP(ctx, host, port);
    };
    std::size_t before = collector_->records().size();
    auto got = SendToSupport({}, in);
    EXPECT_EQ(asked, std::vector<std::string>{"localhost"}) << c.label;
    if (c.via.empty()) {
      EXPECT_FALSE(got) << c.label;
      EXPECT_TRUE(dialled.empty());
      EXPECT_EQ(collector_->records().size(), before);
      continue;
    }
    ASSERT_TRUE(got) << c.label << ": " << got.error().message();
    EXPECT_EQ(got->via, c.via);
    EXPECT_EQ(got->address_note, "");  // the collector kept the address
    EXPECT_EQ(dialled, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(collector_->records().size(), before + 1);
  }
}

// The local proxy's credentials for one test, cleared afterwards.
class WithProxyCredentials {
 public:
  WithProxyCredentials() { EXPECT_TRUE(socksauth::Set({"u-diag", "p-secret"})); }
  ~WithProxyCredentials() { socksauth::Clear(); }
};

TEST_F(DiagCollector, ReportsThroughTheLocalProxyWithItsCredentials) {
  collector_->mode("ok");
  WithProxyCredentials creds;
  relay_detail::SocksRelay relay("u-diag", "p-secret");
  Ladder ladder = BuildLadder(relay.address(), false, target());
  std::string bytes = encode_report(Report{.probe_id = "through-the-tunnel"});
  auto got = ladder.Deliver(bytes, kT0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "tunnel");
  EXPECT_EQ(collector_->records().back()["body"], bytes);
  auto seen = relay.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].user, "u-diag");
  EXPECT_EQ(seen[0].password, "p-secret");
  EXPECT_EQ(seen[0].host, "127.0.0.1");

  // Credentials the proxy refuses: the tunnel sender fails and, without
  // direct consent, nothing else is tried.
  relay_detail::SocksRelay strict("someone-else", "other");
  Ladder refused = BuildLadder(strict.address(), false, target());
  auto none = refused.Deliver(bytes, kT0);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(kNoRoute));
}

TEST_F(DiagCollector, SupportThroughTheTunnelAndItsNotes) {
  WithProxyCredentials creds;
  struct Case {
    std::string_view label;
    bool include;
    std::string blocked;
    bool outside_dials;  // the outside dialer connects
    std::string via, note;
    bool kept;
  };
  const Case cases[] = {
      {"address not wanted", false, "", true, "tunnel", "", false},
      {"kill switch", true, "kill_switch", true, "tunnel", "kill_switch", false},
      {"escape failed", true, "", false, "tunnel", "escape_failed", false},
      {"escape works", true, "", true, "outside", "", true},
  };
  for (const auto& c : cases) {
    // Through the tunnel the collector sees the node, so it keeps no address.
    collector_->mode("ok", 30, c.via == "tunnel" ? json(false) : json(nullptr));
    relay_detail::SocksRelay relay("u-diag", "p-secret");
    testing::TempDir d;
    SupportInput in = upload_input(d, target(), c.include);
    in.SocksAddr = relay.address();
    in.Blocked = c.blocked;
    in.Outside = [&](const httpclient::DialContext& ctx, const std::string& host,
                     std::uint16_t port) -> base::Result<bypass::Conn> {
      if (!c.outside_dials) return base::fail("no physical interface");
      return httpclient::DialTCP(ctx, host, port);
    };
    auto got = SendToSupport({}, in);
    ASSERT_TRUE(got) << c.label << ": " << got.error().message();
    EXPECT_EQ(got->via, c.via) << c.label;
    EXPECT_EQ(got->address_note, c.note) << c.label;
    EXPECT_EQ(got->address_kept, c.kept) << c.label;
    EXPECT_EQ(relay.seen().size(), c.via == "tunnel" ? 1u : 0u) << c.label;
    json upload = json::parse(collector_->records().back()["body"].get<std::string>());
    EXPECT_EQ(upload["include_address"], c.include) << c.label;
  }
  collector_->mode("ok");
}

}  // namespace collector_test
}  // namespace tavik::diag
