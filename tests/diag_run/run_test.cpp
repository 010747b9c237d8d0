// Whole runs against real TLS sites on loopback: the node probes, the ladder,
// the fingerprint guard, the early stops, and the tunnel check through a SOCKS
// relay to a loopback check server. Reference targets and odd node addresses
// reach loopback sites through the test's own dial function; any address it
// does not know is refused without a packet leaving the machine.

#include "diag/run.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>

#include "diag_delivery/socks_relay.h"
#include "diag_run/loopback.h"
#include "firstcontact/http_server.h"
#include "support/netns_thread.h"

namespace tavik::diag {

// Readable failures for node lines.
void PrintTo(const NodeLine& l, std::ostream* os) {
  *os << l.node_id << " " << l.stage << "/" << l.mode << " '" << l.server_name << "'";
}

namespace {

using namespace std::chrono_literals;
using loopback::RefusedPort;
using loopback::TlsSite;

constexpr auto kProbe = 2s;  // a site next door answers far below it

std::string local(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The test's network: addresses it knows are sent to loopback; loopback is
// dialled as it is; anything else never leaves.
class TestNet {
 public:
  void route(const std::string& from, const std::string& to) {
    std::lock_guard lock(mu_);
    routes_[from] = to;
  }
  std::vector<std::string> dialled() const {
    std::lock_guard lock(mu_);
    return dialled_;
  }
  nodecheck::DialFunc dial() {
    return [this](const nodecheck::Context& ctx, std::string_view network,
                  std::string_view address) -> std::expected<base::UniqueFd, nodecheck::ProbeError> {
      std::string to;
      {
        std::lock_guard lock(mu_);
        dialled_.emplace_back(address);
        auto it = routes_.find(std::string(address));
        to = it != routes_.end() ? it->second : std::string(address);
      }
      if (!to.starts_with("127.0.0.1:"))
        return std::unexpected(nodecheck::ProbeError{nodecheck::ProbeError::Source::kSystem, ENETUNREACH, "outside"});
      return nodecheck::system_dial(ctx, network, to);
    };
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> routes_;
  std::vector<std::string> dialled_;
};

bundle::NodeEntry node(std::string id, std::string addr, std::uint16_t port, std::string sni = "",
                       std::string transport = "trojan") {
  return {.ID = std::move(id),
          .Transport = std::move(transport),
          .Addr = std::move(addr),
          .Port = port,
          .SNI = std::move(sni)};
}

// A check without its duration, for comparing whole lists.
struct Seen {
  std::string test, stage, mode, node_id, transport, server_name;
  friend bool operator==(const Seen&, const Seen&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << s.test << " " << s.stage << "/" << s.mode << " " << s.node_id << " " << s.transport << " '"
              << s.server_name << "'";
  }
};

std::vector<Seen> seen(const Report& r) {
  std::vector<Seen> out;
  for (const auto& c : r.checks) out.push_back({c.test, c.stage, c.mode, c.node_id, c.transport, c.server_name});
  return out;
}

std::vector<std::string> line_ids(const Entry& e) {
  std::vector<std::string> out;
  for (const auto& l : e.nodes) out.push_back(l.node_id);
  return out;
}

class RunOnceTest : public ::testing::Test {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(RunOnceTest, MeasuresTheSliceThenTheLadder) {
  TlsSite first, v6, domestic, state;
  RefusedPort closed;
  TestNet net;
  net.route("[2001:db8::1]:443", v6.address());
  auto targets = nodecheck::PickTargets("RU", 4);
  ASSERT_EQ(targets.size(), 3u);
  net.route(targets[0].Host, local(closed.port()));  // the outside is shut
  net.route(targets[1].Host, domestic.address());
  net.route(targets[2].Host, state.address());

  std::vector<std::pair<int, int>> progress;
  std::vector<NodeLine> told;
  RunInput in{.ProbeID = "probe-1",
              .Trigger = "user_action",
              .Nodes = {node("skipped", "127.0.0.1", closed.port()),
                        node("n1", "127.0.0.1", first.port(), "n1.test", "vless-reality"),
                        node("n2", "127.0.0.1", closed.port(), "n2.test", "anytls"),
                        node("n3", "2001:db8::1", 443, "n3.test", "trojan")},
              .Offset = 5,
              .Count = 3,
              .Progress = [&](int done, int total) { progress.emplace_back(done, total); },
              .OnNode = [&](const NodeLine& l) { told.push_back(l); },
              .Country = "ru",
              .Rotation = 4,
              .Network = "wired",
              .Dial = net.dial(),
              .Timeout = kProbe,
              .At = Time(std::chrono::seconds(1'766'000'000))};
  auto [report, entry] = RunOnce({}, in);

  const std::vector<Seen> want = {
      {"t2", "tcp", "ok", "n1", "vless-reality", ""},
      {"t3", "tls", "ok", "n1", "vless-reality", ""},
      {"t4", "tls", "ok", "n1", "vless-reality", "n1.test"},
      {"t2", "none", "refused", "n2", "anytls", ""},  // one probe for a node that cannot be dialled
      {"t2", "tcp", "ok", "n3", "trojan", ""},
      {"t3", "tls", "ok", "n3", "trojan", ""},
      {"t4", "tls", "ok", "n3", "trojan", "n3.test"},
      {"t8a", "none", "refused", "", "", targets[0].Name},
      {"t8b", "tls", "ok", "", "", targets[1].Name},
      {"t8c", "tls", "ok", "", "", targets[2].Name},
  };
  EXPECT_EQ(seen(report), want);
  for (const auto& c : report.checks) EXPECT_TRUE(c.took_ms.has_value()) << c.test;
  EXPECT_EQ(report.ladder, "allowlist_broad");
  EXPECT_EQ(report.probe_id, "probe-1");
  EXPECT_EQ(report.sent_at, 1'766'000'000);
  EXPECT_EQ(report.app_version, "0.18.6");
  EXPECT_EQ(report.platform, "linux");
  EXPECT_EQ(report.network, "wired");
  EXPECT_EQ(report.country, "ru");
  EXPECT_EQ(report.truncated, "");

  const std::vector<NodeLine> lines = {
      {"n1", "tls", "ok", "n1.test"}, {"n2", "none", "refused", ""}, {"n3", "tls", "ok", "n3.test"}};
  EXPECT_EQ(entry.nodes, lines);
  EXPECT_EQ(told, lines);
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(entry.at, 1'766'000'000);
  EXPECT_EQ(entry.trigger, "user_action");
  EXPECT_EQ(entry.network, "wired");
  EXPECT_EQ(entry.ladder, "allowlist_broad");
  EXPECT_EQ(entry.tunnel, "");

  // The handshake without a name sends none; the node's own name goes in the second.
  EXPECT_EQ(first.names(), (std::vector<std::string>{"", "n1.test"}));
  EXPECT_EQ(v6.names(), (std::vector<std::string>{"", "n3.test"}));
  auto dialled = net.dialled();
  EXPECT_EQ(std::count(dialled.begin(), dialled.end(), "[2001:db8::1]:443"), 3);
}

// How far a node gets decides its checks and its line.
TEST_F(RunOnceTest, NodeOutcomes) {
  using loopback::PlainListener;
  TlsSite tls;
  RefusedPort closed;
  PlainListener mute(PlainListener::Behaviour::kMute);
  PlainListener hangs_up(PlainListener::Behaviour::kHangUp);
  PlainListener resets(PlainListener::Behaviour::kReset);
  struct Case {
    const char* what;
    std::uint16_t port;
    std::vector<Seen> checks;
    NodeLine line;
  };
  const Case cases[] = {
      {"handshakes complete",
       tls.port(),
       {{"t2", "tcp", "ok", "n", "trojan", ""},
        {"t3", "tls", "ok", "n", "trojan", ""},
        {"t4", "tls", "ok", "n", "trojan", "n.test"}},
       {"n", "tls", "ok", "n.test"}},
      {"refused", closed.port(), {{"t2", "none", "refused", "n", "trojan", ""}}, {"n", "none", "refused", ""}},
      {"silent after connect",
       mute.port(),
       {{"t2", "tcp", "ok", "n", "trojan", ""},
        {"t3", "tcp", "timeout", "n", "trojan", ""},
        {"t4", "tcp", "timeout", "n", "trojan", "n.test"}},
       {"n", "tcp", "timeout", "n.test"}},
      {"closed after connect",
       hangs_up.port(),
       {{"t2", "tcp", "ok", "n", "trojan", ""},
        {"t3", "tcp", "closed", "n", "trojan", ""},
        {"t4", "tcp", "closed", "n", "trojan", "n.test"}},
       {"n", "tcp", "closed", "n.test"}},
      {"reset after connect",
       resets.port(),
       {{"t2", "tcp", "ok", "n", "trojan", ""},
        {"t3", "tcp", "reset", "n", "trojan", ""},
        {"t4", "tcp", "reset", "n", "trojan", "n.test"}},
       {"n", "tcp", "reset", "n.test"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestNet net;
    RunInput in{.Nodes = {node("n", "127.0.0.1", c.port, "n.test")}, .Count = 1, .Dial = net.dial(), .Timeout = 300ms};
    auto [report, entry] = RunOnce({}, in);
    auto got = seen(report);
    ASSERT_FALSE(got.empty());
    got.pop_back();  // the reference target
    EXPECT_EQ(got, c.checks);
    EXPECT_EQ(entry.nodes, std::vector<NodeLine>{c.line});
  }
}

// The network changes under the run: while a node is measured, its checks are
// thrown away and the loop ends; the ladder still runs on the new network.
// While the ladder runs, the ladder is thrown away.
TEST_F(RunOnceTest, FingerprintGuard) {
  struct Case {
    const char* what;
    const char* flip_on;  // the server name whose handshake moves the device to another network
    std::vector<std::string> lines;
    std::string ladder;
    std::vector<std::string> tests;
  };
  auto foreign = nodecheck::PickTargets("", 0).at(0);
  const Case cases[] = {
      {"third node", "n3.test", {"n1", "n2"}, "network_fine", {"t2", "t3", "t4", "t2", "t3", "t4", "t8a"}},
      {"ladder",
       foreign.Name.c_str(),
       {"n1", "n2", "n3", "n4"},
       "",
       {"t2", "t3", "t4", "t2", "t3", "t4", "t2", "t3", "t4", "t2", "t3", "t4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex mu;
    std::string network = "home-wifi";
    std::string flip_on = c.flip_on;
    TlsSite site([&](const std::string& name) {
      std::lock_guard lock(mu);
      if (name == flip_on) network = "phone-hotspot";
    });
    TestNet net;
    net.route(foreign.Host, site.address());
    RunInput in{
        .Trigger = "background",
        .Nodes = {node("n1", "127.0.0.1", site.port(), "n1.test"), node("n2", "127.0.0.1", site.port(), "n2.test"),
                  node("n3", "127.0.0.1", site.port(), "n3.test"), node("n4", "127.0.0.1", site.port(), "n4.test")},
        .Count = 4,
        .Env =
            [&] {
              std::lock_guard lock(mu);
              return network;
            },
        .Dial = net.dial(),
        .Timeout = kProbe};
    auto [report, entry] = RunOnce({}, in);
    EXPECT_EQ(line_ids(entry), c.lines);
    std::vector<std::string> tests;
    for (const auto& ch : report.checks) tests.push_back(ch.test);
    EXPECT_EQ(tests, c.tests);
    EXPECT_EQ(report.truncated, "network_change");
    EXPECT_EQ(entry.truncated, "network_change");
    EXPECT_EQ(report.ladder, c.ladder);
    EXPECT_EQ(entry.ladder, c.ladder);
  }
}

// The time allowance is read between nodes on a manual clock that the pacing
// moves on; the allowance wins over the context, the context over Abort.
TEST_F(RunOnceTest, StopsBetweenNodes) {
  struct Case {
    const char* what;
    Duration pace_step;
    Duration budget;
    int abort_after;   // lines after which Abort says "preempted"; 0: never
    int cancel_after;  // lines after which the caller's context ends; 0: never
    int lines;
    std::string truncated;
  };
  const Case cases[] = {
      {"allowance used up after node 4", 50s, 180s, 0, 0, 4, "budget"},
      {"no allowance", 1h, 0s, 0, 0, 6, ""},
      {"allowance not reached", 10s, 180s, 0, 0, 6, ""},
      {"slot taken", 1s, 180s, 2, 0, 2, "preempted"},
      {"context ended", 1s, 180s, 0, 3, 3, "timeout"},
      {"context before Abort", 1s, 180s, 3, 3, 3, "timeout"},
      {"allowance before all", 90s, 180s, 2, 2, 2, "budget"},
  };
  RefusedPort closed;  // every node refuses: one quick probe each
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::ManualClock clock;
    std::stop_source cancel;
    int lines = 0, paced = 0;
    RunInput in{.Count = 6,
                .TimeBudget = c.budget,
                .OnNode =
                    [&](const NodeLine&) {
                      ++lines;
                      if (c.cancel_after && lines >= c.cancel_after) cancel.request_stop();
                    },
                .Pace =
                    [&] {
                      ++paced;
                      clock.advance(c.pace_step);
                    },
                .Abort = [&] { return c.abort_after && lines >= c.abort_after ? "preempted" : ""; },
                .Timeout = kProbe};
    for (int i = 1; i <= 6; ++i) in.Nodes.push_back(node("n" + std::to_string(i), "127.0.0.1", closed.port()));
    TestNet net;
    in.Dial = net.dial();
    auto [report, entry] = RunOnce({.stop = cancel.get_token()}, in, clock);
    EXPECT_EQ(static_cast<int>(entry.nodes.size()), c.lines);
    EXPECT_EQ(entry.truncated, c.truncated);
    EXPECT_EQ(report.truncated, c.truncated);
    EXPECT_EQ(paced, std::min(c.lines, 5));
    // The ladder runs after an early stop too; its one target is outside the test's network.
    ASSERT_FALSE(report.checks.empty());
    EXPECT_EQ(report.checks.back().test, "t8a");
  }
}

tavik::testing::HttpAnswer check_site(const tavik::testing::HttpRequest& r) {
  if (r.target == "/generate_204") return {.status = 204, .body = ""};
  if (r.target == "/teapot") return {.status = 418, .body = "short and stout"};
  return {.stall = true};
}

// With a tunnel up: the tunnel check first, then the nodes around the tunnel
// with the bypass dial, and no ladder.
TEST_F(RunOnceTest, TunnelUp) {
  tavik::testing::HttpServer check(check_site);
  relay_detail::SocksRelay relay("", "");
  RefusedPort no_proxy;
  TlsSite site;
  struct Case {
    const char* what;
    std::string socks;
    std::string path;
    bool dial;
    Seen t1;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"traffic flows", relay.address(), "/generate_204", true, {"t1", "body", "ok"}, {"ip"}},
      {"nothing comes back", relay.address(), "/stall", true, {"t1", "tcp", "no_traffic"}, {"ip"}},
      {"a wrong answer", relay.address(), "/teapot", true, {"t1", "body", "wrong_answer"}, {"ip"}},
      {"no local proxy", local(no_proxy.port()), "/generate_204", true, {"t1", "none", "other"}, {"ip"}},
      {"no bypass dial", relay.address(), "/generate_204", false, {"t1", "body", "ok"}, {}},
  };
  const std::map<std::string, std::string> kinds = {
      {"ok", "ok"}, {"no_traffic", "no_traffic"}, {"wrong_answer", "wrong_answer"}, {"other", "check_unavailable"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestNet net;
    RunInput in{.Nodes = {node("ip", "127.0.0.1", site.port(), "ip.test"),
                          node("named", "localhost", site.port(), "named.test")},
                .Count = 2,
                .Country = "RU",
                .SocksAddr = c.socks,
                .KillSwitch = true,
                .Timeout = 1s,
                .CheckURL = check.url() + c.path};
    if (c.dial) in.Dial = net.dial();
    auto [report, entry] = RunOnce({}, in);
    ASSERT_FALSE(report.checks.empty());
    EXPECT_EQ(seen(report).front(), c.t1);
    EXPECT_TRUE(report.checks.front().took_ms.has_value());
    EXPECT_EQ(entry.tunnel, kinds.at(c.t1.mode));
    EXPECT_EQ(line_ids(entry), c.lines);
    EXPECT_EQ(report.checks.size(), 1 + 3 * c.lines.size());  // no "t8" with a tunnel
    EXPECT_EQ(report.ladder, "");
    EXPECT_EQ(entry.ladder, "");
    for (const auto& d : net.dialled()) EXPECT_EQ(d, site.address());
  }
}

}  // namespace
}  // namespace tavik::diag

namespace tavik::diag {
namespace {

// The bypass dialer's binding reaches every probe: bound to the loopback the
// probes reach a loopback site; bound to another interface they do not, and
// the failure keeps its kind. Inside a network namespace of its own, so the
// interfaces are the test's.
TEST_F(RunOnceTest, BypassDialBindsEveryProbe) {
  tavik::testing::NetnsThread ns;
  if (!ns.ok()) GTEST_SKIP() << "cannot make a network namespace here: " << std::strerror(ns.error());
  ASSERT_EQ(ns.ip("link set lo up"), "");
  ASSERT_EQ(ns.ip("link add side0 type veth peer name side1"), "");
  ASSERT_EQ(ns.ip("addr add 10.77.0.1/24 dev side0"), "");
  ASSERT_EQ(ns.ip("link set side0 up"), "");
  ns.run([] {
    TlsSite site;
    struct Case {
      const char* iface;
      NodeLine line;
    };
    const Case cases[] = {
        {"lo", {"n", "tls", "ok", "n.test"}},
        {"side0", {"n", "none", "timeout", ""}},  // the SYN leaves by side0 and nothing answers
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.iface);
      auto dialer = bypass::Dial(c.iface, static_cast<int>(::if_nametoindex(c.iface)), 1s, bypass::Platform::kLinux);
      ASSERT_TRUE(dialer) << dialer.error().message();
      RunInput in{.Nodes = {node("n", "127.0.0.1", site.port(), "n.test")},
                  .Count = 1,
                  .Dial = bypassDial(*dialer),
                  .Timeout = 500ms};
      auto [report, entry] = RunOnce({}, in);
      EXPECT_EQ(entry.nodes, std::vector<NodeLine>{c.line});
    }
  });
}

}  // namespace
}  // namespace tavik::diag
