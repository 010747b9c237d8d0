// The chain reader against real chains: three local EVM nodes (anvil) on
// loopback, each with the zone registry contract deployed at the same
// address. Records are written per test under names of their own, so a
// disagreeing provider is one node holding another record, a dead provider a
// loopback port nobody listens on, and a reverting call a lookup the contract
// refuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <latch>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "altls/pins/chain_pins.h"
#include "altls/pins/errors.h"
#include "base/clock.h"
#include "base/fd.h"
#include "chain_peer.h"
#include "httpclient/httpclient.h"
#include "support/devnet.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace tavik::altls::pins {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kUnsettled = "could not establish what the chain says about this name: ";
const std::string kUnreachable = "the site did not answer: ";

using chaintest::AnvilNode;

std::string pin(char digit) { return "3 1 1 " + std::string(64, digit); }

// A plain TCP connection to "host:port", as a tunnel dialer would give one.
base::Result<base::UniqueFd> tcp_dial(const Context& ctx, std::string_view address) {
  const auto colon = address.rfind(':');
  auto conn = httpclient::DialTCP({ctx.stop, ctx.deadline}, std::string(address.substr(0, colon)),
                                  static_cast<std::uint16_t>(std::stoi(std::string(address.substr(colon + 1)))));
  if (!conn) return base::fail(conn.error());
  return base::UniqueFd(conn->release());
}

class ChainNodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    for (int i = 0; i < 3; ++i)
      nodes_.push_back(chaintest::start_anvil(dir_->file("anvil" + std::to_string(i) + ".log")));
    registry_ = chaintest::deploy_registry(urls());
  }

  static void TearDownTestSuite() {
    for (auto& n : nodes_) chaintest::stop_anvil(n);
    nodes_.clear();
    delete dir_;
  }

  static std::vector<std::string> urls() {
    std::vector<std::string> out;
    for (const auto& n : nodes_) out.push_back(n.url);
    return out;
  }

  // One change to one node's registry: op "set" (with data), "remove" or
  // "refuse".
  static json change(const char* op, int node, const std::string& name, const std::string& type,
                     const std::string& data = "") {
    json c = {{"op", op}, {"url", nodes_[node].url}, {"address", registry_}, {"name", name}, {"type", type}};
    if (std::string_view(op) == "set") c["data"] = data;
    return c;
  }

  static void apply(const json& batch) { ASSERT_EQ(chaintest::ask_peer(batch).size(), batch.size()); }

  // Writes records on the nodes listed (all three by default).
  static void publish(const std::vector<std::array<std::string, 3>>& records, std::vector<int> on = {0, 1, 2}) {
    json batch = json::array();
    for (int i : on)
      for (const auto& [name, type, data] : records) batch.push_back(change("set", i, name, type, data));
    apply(batch);
  }

  std::unique_ptr<ChainPins> reader(std::vector<std::string> rpc = urls(), int agreement = 0) {
    auto r = std::make_unique<ChainPins>();
    r->RPCURLs = std::move(rpc);
    r->Registry = registry_;
    r->Agreement = agreement;
    r->Now = [this] { return clock_.now(); };
    return r;
  }

  static std::string dead_url() { return "http://127.0.0.1:" + std::to_string(testing::freePort()); }

  static inline testing::TempDir* dir_ = nullptr;
  static inline std::vector<AnvilNode> nodes_;
  static inline std::string registry_;
  base::ManualClock clock_;
  Context ctx_;
};

TEST_F(ChainNodes, AgreedPinsAreCachedForTheirTTL) {
  publish({{"_443._tcp.agree.zarn", "TLSA", "300," + pin('a') + ",3 0 1 " + std::string(64, 'c')}});
  auto chain = reader();
  auto set = chain->PinsFor(ctx_, " Agree.Zarn.:443");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->Digests, std::vector<std::string>{std::string(64, 'a')});
  EXPECT_EQ(set->ttl, 300s);

  publish({{"_443._tcp.agree.zarn", "TLSA", "300," + pin('b')}});
  clock_.advance(299s);
  EXPECT_EQ(chain->PinsFor(ctx_, "agree.zarn")->Digests, std::vector<std::string>{std::string(64, 'a')});
  clock_.advance(2s);
  EXPECT_EQ(chain->PinsFor(ctx_, "agree.zarn")->Digests, std::vector<std::string>{std::string(64, 'b')});
}

TEST_F(ChainNodes, MissingRecordIsAnEmptySetKeptTwentySeconds) {
  auto chain = reader();
  auto set = chain->PinsFor(ctx_, "later.zarn");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_TRUE(set->Empty());
  publish({{"_443._tcp.later.zarn", "TLSA", "60," + pin('d')}});
  clock_.advance(19s);
  EXPECT_TRUE(chain->PinsFor(ctx_, "later.zarn")->Empty());
  clock_.advance(2s);
  EXPECT_EQ(chain->PinsFor(ctx_, "later.zarn")->Digests, std::vector<std::string>{std::string(64, 'd')});
}

TEST_F(ChainNodes, QuorumOutcomes) {
  json batch = json::array();
  for (int i : {0, 1}) batch.push_back(change("set", i, "_443._tcp.one-off.zarn", "TLSA", "300," + pin('1')));
  batch.push_back(change("set", 2, "_443._tcp.one-off.zarn", "TLSA", "300," + pin('2')));
  batch.push_back(change("set", 0, "_443._tcp.split.zarn", "TLSA", "300," + pin('3')));
  batch.push_back(change("set", 1, "_443._tcp.split.zarn", "TLSA", "300," + pin('4')));
  for (int i : {0, 1, 2}) {
    batch.push_back(change("set", i, "_443._tcp.refused.zarn", "TLSA", "300," + pin('5')));
    batch.push_back(change("set", i, "_443._tcp.refused2.zarn", "TLSA", "300," + pin('6')));
  }
  batch.push_back(change("refuse", 0, "_443._tcp.refused.zarn", "TLSA"));
  for (int i : {0, 1}) batch.push_back(change("refuse", i, "_443._tcp.refused2.zarn", "TLSA"));
  apply(batch);
  const auto u = urls();
  const std::string dead = dead_url();
  struct Case {
    const char* what;
    std::vector<std::string> rpc;
    int agreement;
    std::string name;
    char digit;           // the agreed pin's digit, or 0 for an error
    std::string message;  // the error's start
  };
  const std::vector<Case> cases = {
      {"one provider disagrees", u, 0, "one-off.zarn", '1', ""},
      {"a dead provider", {u[0], u[1], dead}, 0, "one-off.zarn", '1', ""},
      {"one provider alone decides", {u[2]}, 0, "one-off.zarn", '2', ""},
      {"all three must agree", u, 3, "one-off.zarn", 0,
       kUnsettled + "3 providers answered about one-off.zarn and did not agree"},
      {"two differ, the third is dead",
       {u[0], u[1], dead},
       0,
       "split.zarn",
       0,
       kUnsettled + "2 providers answered about split.zarn and did not agree"},
      {"one provider reverts", u, 0, "refused.zarn", '5', ""},
      {"two providers revert", u, 0, "refused2.zarn", 0,
       kUnsettled + "only 1 of 3 providers answered, and 2 must agree: rpc "},
      // One URL written twice is one provider: it cannot agree with itself.
      {"a repeated URL counts once",
       {u[0], u[0] + "/", "  " + u[0], dead},
       2,
       "one-off.zarn",
       0,
       kUnsettled + "only 1 of 2 providers answered, and 2 must agree: rpc " + dead},
      {"a repeated URL caps the need", {u[2], u[2]}, 2, "one-off.zarn", '2', ""},
      // Credentials in a provider URL stay out of the message.
      {"user information is not shown",
       {"http://user:s3cret@" + dead.substr(7) + "/rpc"},
       0,
       "one-off.zarn",
       0,
       kUnsettled + "only 0 of 1 providers answered, and 1 must agree: rpc " + dead + "/rpc: "},
  };
  for (const auto& c : cases) {
    auto got = reader(c.rpc, c.agreement)->PinsFor(ctx_, c.name);
    if (c.digit != 0) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message();
      EXPECT_EQ(got->Digests, std::vector<std::string>{std::string(64, c.digit)}) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(got.error().is(ErrChainUnsettled)) << c.what;
      EXPECT_TRUE(got.error().message().starts_with(c.message)) << c.what << ": " << got.error().message();
    }
  }
  auto reverted = reader()->PinsFor(ctx_, "refused2.zarn");
  ASSERT_FALSE(reverted);
  EXPECT_NE(reverted.error().message().find("execution reverted"), std::string::npos) << reverted.error().message();
}

TEST_F(ChainNodes, AddressesFollowCNAMEs) {
  publish({{"www.zarn", "CNAME", "120,Shop.Zarn."},
           {"shop.zarn", "A", "600,2001:db8::5,192.0.2.10"},
           {"loop1.zarn", "CNAME", "60,loop2.zarn"},
           {"loop2.zarn", "CNAME", "60,loop1.zarn"},
           {"dangling.zarn", "CNAME", "60,"},
           {"badaddr.zarn", "A", "60,nowhere"}});
  std::vector<std::array<std::string, 3>> hops;
  for (int i = 0; i < 9; ++i)
    hops.push_back({"h" + std::to_string(i) + ".zarn", "CNAME", "60,h" + std::to_string(i + 1) + ".zarn"});
  hops.push_back({"h9.zarn", "A", "60,192.0.2.9"});
  hops.push_back({"h8.zarn", "A", "60,192.0.2.8"});  // an A record wins over the CNAME beside it
  publish(hops);
  struct Case {
    std::string name, addr, message;
  };
  const std::vector<Case> cases = {
      {"www.zarn", "192.0.2.10:443", ""},
      {"h0.zarn", "192.0.2.8:443", ""},  // eight CNAMEs
      {"h9.zarn", "192.0.2.9:443", ""},
      {"loop1.zarn", "", kUnreachable + "the CNAME chain from loop1.zarn loops back to loop1.zarn"},
      {"nothing.zarn", "", kUnreachable + "no address is published on the chain for nothing.zarn"},
      {"dangling.zarn", "", kUnreachable + "no address is published on the chain for dangling.zarn"},
      {"badaddr.zarn", "", kUnreachable + "badaddr.zarn: the A record on the chain holds no usable IPv4 address"},
  };
  auto chain = reader();
  for (const auto& c : cases) {
    auto got = chain->AddrFor(ctx_, c.name);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.addr) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().is(ErrUnreachable)) << c.name;
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
  auto chased = chain->chaseAddr(ctx_, "www.zarn");
  ASSERT_TRUE(chased);
  EXPECT_EQ(chased->ttl, 120s);  // the CNAME's TTL is the smaller one

  // Nine CNAMEs: h8's A record taken away, the chase stops before h9.
  apply(json::array(
      {change("remove", 0, "h8.zarn", "A"), change("remove", 1, "h8.zarn", "A"), change("remove", 2, "h8.zarn", "A")}));
  auto longer = reader()->AddrFor(ctx_, "h0.zarn");
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(), kUnreachable + "the CNAME chain from h0.zarn is longer than 8 hops");
}

TEST_F(ChainNodes, NamesOutsideTheNamespaceUseTheLocalLookupOffTheTunnelOnly) {
  publish({{"ext.zarn", "CNAME", "45,mirror.example.com"}});
  std::vector<std::string> asked;
  auto chain = reader();
  chain->LookupIP = [&](const Context&, std::string_view host) -> base::Result<std::vector<std::string>> {
    asked.emplace_back(host);
    return std::vector<std::string>{"2001:db8::1", "::ffff:203.0.113.5", "203.0.113.6"};
  };
  auto chased = chain->chaseAddr(ctx_, "ext.zarn");
  ASSERT_TRUE(chased) << chased.error().message();
  EXPECT_EQ(chased->ip, "203.0.113.5");
  EXPECT_EQ(chased->ttl, 45s);
  EXPECT_EQ(asked, std::vector<std::string>{"mirror.example.com"});

  auto failing = reader();
  failing->LookupIP = [](const Context&, std::string_view) -> base::Result<std::vector<std::string>> {
    return base::fail("no such host");
  };
  auto failed = failing->AddrFor(ctx_, "ext.zarn");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            kUnreachable + "ext.zarn points at mirror.example.com, which did not resolve: no such host");

  auto v6only = reader();
  v6only->LookupIP = [](const Context&, std::string_view) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"2001:db8::1"};
  };
  EXPECT_EQ(v6only->AddrFor(ctx_, "ext.zarn").error().message(),
            kUnreachable + "ext.zarn points at mirror.example.com, which has no IPv4 address");

  // On the tunnel the local resolver is never asked.
  auto tunnel = reader();
  asked.clear();
  tunnel->LookupIP = chain->LookupIP;
  tunnel->Dial = [](const Context& ctx, std::string_view, std::string_view address) { return tcp_dial(ctx, address); };
  auto refused = tunnel->AddrFor(ctx_, "ext.zarn");
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message(),
      kUnreachable + "ext.zarn points at mirror.example.com, outside our namespace, and this reader is on the tunnel");
  EXPECT_TRUE(asked.empty());
}

// Every provider connection goes through Dial, and concurrent lookups of one
// name share one quorum: three connections however many callers there are.
TEST_F(ChainNodes, ConcurrentLookupsShareOneQuorumThroughTheDialer) {
  publish({{"_443._tcp.busy.zarn", "TLSA", "300," + pin('e')}});
  std::atomic<int> dials{0};
  std::latch first_dial(1), release(1);
  auto chain = reader();
  chain->Dial = [&](const Context& ctx, std::string_view network,
                    std::string_view address) -> base::Result<base::UniqueFd> {
    EXPECT_EQ(network, "tcp");
    // The lookup's providers wait until every caller has joined it: none can
    // answer before.
    if (dials.fetch_add(1) == 0) first_dial.count_down();
    release.wait();
    return tcp_dial(ctx, address);
  };
  std::vector<base::Result<PinSet>> results(8);
  std::vector<std::jthread> callers;
  callers.emplace_back([&] { results[0] = chain->PinsFor(ctx_, "busy.zarn"); });
  first_dial.wait();
  for (int i = 1; i < 8; ++i) callers.emplace_back([&, i] { results[i] = chain->PinsFor(ctx_, "BUSY.zarn."); });
  chain->wait_for_pin_waiters("busy.zarn", 7);
  release.count_down();
  callers.clear();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Digests, std::vector<std::string>{std::string(64, 'e')});
  }
  EXPECT_EQ(dials.load(), 3);
}

// A caller that gives up does not take the callers that joined its lookup
// down with it: they ask again with their own context.
TEST_F(ChainNodes, JoinersOfAStoppedLookupAskAgain) {
  publish({{"_443._tcp.rejoin.zarn", "TLSA", "300," + pin('7')}});
  std::atomic<int> dials{0};
  std::latch first_dial(1), release(1);
  auto chain = reader();
  chain->Dial = [&](const Context& ctx, std::string_view, std::string_view address) -> base::Result<base::UniqueFd> {
    if (dials.fetch_add(1) == 0) first_dial.count_down();
    release.wait();
    return tcp_dial(ctx, address);
  };
  std::stop_source give_up;
  base::Result<PinSet> first, joined;
  std::jthread a([&] { first = chain->PinsFor(Context{give_up.get_token()}, "rejoin.zarn"); });
  first_dial.wait();
  std::jthread b([&] { joined = chain->PinsFor(ctx_, "rejoin.zarn"); });
  chain->wait_for_pin_waiters("rejoin.zarn", 1);
  give_up.request_stop();
  release.count_down();
  a.join();
  b.join();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is(ErrChainUnsettled)) << first.error().message();
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(joined->Digests, std::vector<std::string>{std::string(64, '7')});
}

// A loopback listener that accepts connections and never answers.
class SilentProvider {
 public:
  SilentProvider() {
    fd_ = base::UniqueFd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_.get(), 8) != 0 ||
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("silent provider: cannot listen");
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  const std::string& url() const { return url_; }
  // Waits (up to 30 s) for one connection and keeps it open.
  bool accept_one() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, 30'000) != 1) return false;
    held_.emplace_back(accept(fd_.get(), nullptr, nullptr));
    return held_.back().valid();
  }

 private:
  base::UniqueFd fd_;
  std::vector<base::UniqueFd> held_;
  std::string url_;
};

// Providers that never answer hold the quorum only until the caller's stop
// request or deadline: the calls end as cancelled, not at their own limit.
TEST_F(ChainNodes, StalledProvidersEndWithTheCallersContext) {
  publish({{"_443._tcp.slow.zarn", "TLSA", "300," + pin('9')}}, {0});
  for (const bool by_deadline : {false, true}) {
    SilentProvider a, b;
    std::stop_source stop;
    Context ctx{stop.get_token()};
    if (by_deadline) ctx.deadline = std::chrono::steady_clock::now() + 300ms;
    auto chain = reader({urls()[0], a.url(), b.url()});
    base::Result<PinSet> got;
    std::jthread caller([&] { got = chain->PinsFor(ctx, "slow.zarn"); });
    if (!by_deadline) {
      ASSERT_TRUE(a.accept_one() && b.accept_one());
      stop.request_stop();
    }
    caller.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(ErrChainUnsettled));
    // The answering node may or may not have been heard by then; the last
    // error is a silent provider's call, cancelled.
    static const std::regex kWant(
        "could not establish what the chain says about this name: only [01] of 3 providers answered, and 2 must "
        "agree: rpc http://127\\.0\\.0\\.1:[0-9]+: .*context canceled");
    EXPECT_TRUE(std::regex_match(got.error().message(), kWant)) << got.error().message();
  }
}

TEST_F(ChainNodes, ChainFirstTakesPinsFromTheChainAndAddressesElsewhere) {
  publish({{"_443._tcp.both.zarn", "TLSA", "300," + pin('f')}, {"both.zarn", "A", "300,192.0.2.77"}});
  struct Fixed : AddrSource {
    base::Result<std::string> AddrFor(const Context&, std::string_view name) override {
      return "198.51.100.1:443/" + std::string(name);
    }
  };
  ChainFirst first;
  first.Chain = std::shared_ptr<ChainPins>(reader().release());
  EXPECT_EQ(first.PinsFor(ctx_, "both.zarn")->Digests, std::vector<std::string>{std::string(64, 'f')});
  auto none = first.AddrFor(ctx_, "Both.Zarn");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kUnreachable + "nothing can resolve both.zarn to an address");
  first.Addr = std::make_shared<Fixed>();
  EXPECT_EQ(*first.AddrFor(ctx_, "both.zarn"), "198.51.100.1:443/both.zarn");
}

TEST_F(ChainNodes, UnconfiguredReaderAndEmptyNames) {
  auto none = reader({}, 0);
  EXPECT_EQ(none->PinsFor(ctx_, "a.zarn").error().message(),
            kUnsettled + "the in-app chain reader has no RPC or registry configured");
  EXPECT_EQ(none->AddrFor(ctx_, "a.zarn").error().message(),
            kUnsettled + "the in-app chain reader has no RPC or registry configured");
  auto blank = reader({"  ", ""}, 0);
  EXPECT_TRUE(blank->PinsFor(ctx_, "a.zarn").error().is(ErrChainUnsettled));
  auto chain = reader();
  EXPECT_EQ(chain->PinsFor(ctx_, " . ").error().message(),
            "this zarn name has published no TLS key fingerprint: empty name");
  EXPECT_EQ(chain->AddrFor(ctx_, "").error().message(), kUnreachable + "empty name");
}

}  // namespace
}  // namespace tavik::altls::pins
