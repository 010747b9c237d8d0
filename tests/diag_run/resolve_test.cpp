// Resolving through a dial function against scripted DNS-over-TCP responders
// on loopback: the test's dial sends each public resolver's address to its own
// responder, so the order in which resolvers are asked is visible.

#include "diag/resolve.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "diag_run/loopback.h"
#include "support/devnet.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace tavik::diag {
namespace {

namespace dns = engine::dns;
using loopback::DnsResponder;

enum class Script { kAddresses, kEmpty, kNxDomain, kOtherID, kHangUp, kGarbage };

std::optional<dns::Message> message(Script s, const dns::Message& q) {
  dns::Message a = dns::reply_to(q, dns::kRcodeNoError);
  const std::string name = q.questions.empty() ? "" : q.questions[0].name;
  switch (s) {
    case Script::kAddresses: {
      // A CNAME and an AAAA record around the A records: only the A records count.
      dns::Record alias{.name = name, .type = dns::kTypeCname, .ttl = 60, .data = {0}};
      a.answers.push_back(alias);
      a.answers.push_back(dns::address_record(name, std::array<std::uint8_t, 4>{192, 0, 2, 10}, 60));
      a.answers.push_back(dns::address_record(name, std::array<std::uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8}, 60));
      a.answers.push_back(dns::address_record(name, std::array<std::uint8_t, 4>{192, 0, 2, 11}, 60));
      return a;
    }
    case Script::kEmpty:
      return a;
    case Script::kNxDomain:
      a.set_rcode(dns::kRcodeNxDomain);
      return a;
    case Script::kOtherID:
      a.id = static_cast<std::uint16_t>(q.id ^ 0x5a5a);
      a.answers.push_back(dns::address_record(name, std::array<std::uint8_t, 4>{198, 51, 100, 1}, 60));
      return a;
    case Script::kHangUp:
    case Script::kGarbage:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<dns::Bytes> answer(Script s, const dns::Message& q) {
  if (s == Script::kGarbage) return dns::Bytes{0xde, 0xad, 0xbe, 0xef};  // shorter than a header
  auto m = message(s, q);
  if (!m) return std::nullopt;
  return dns::encode(*m).value();
}

// Three responders in the public resolvers' order, and a dial that reaches them.
struct Resolvers {
  explicit Resolvers(std::array<Script, 3> scripts)
      : servers{DnsResponder([s = scripts[0]](const dns::Message& q) { return answer(s, q); }),
                DnsResponder([s = scripts[1]](const dns::Message& q) { return answer(s, q); }),
                DnsResponder([s = scripts[2]](const dns::Message& q) { return answer(s, q); })} {}

  httpclient::DialFunc dial() {
    return [this](const httpclient::DialContext& ctx, const std::string& host,
                  std::uint16_t port) -> base::Result<bypass::Conn> {
      ++dials;
      for (std::size_t i = 0; i < kPublicResolvers.size(); ++i) {
        if (host == kPublicResolvers[i] && port == 53) return httpclient::DialTCP(ctx, "127.0.0.1", servers[i].port());
      }
      return base::fail("not in the test's network: " + host);
    };
  }
  std::array<std::size_t, 3> asked() const {
    return {servers[0].queries().size(), servers[1].queries().size(), servers[2].queries().size()};
  }

  std::array<DnsResponder, 3> servers;
  std::atomic<int> dials = 0;
};

TEST(ResolveThrough, FirstResolverWithAnAddressWins) {
  using S = Script;
  struct Case {
    const char* what;
    std::array<Script, 3> scripts;
    std::array<std::size_t, 3> asked;
    std::vector<std::string> want;  // empty: an error
    base::ErrorKind kind = base::kNoKind;
    std::string message;
  };
  const Case cases[] = {
      {"the first answers", {S::kAddresses, S::kAddresses, S::kAddresses}, {1, 0, 0}, {"192.0.2.10", "192.0.2.11"}},
      {"an answer to another question is passed over",
       {S::kOtherID, S::kAddresses, S::kEmpty},
       {1, 1, 0},
       {"192.0.2.10", "192.0.2.11"}},
      {"silence and a hang-up are passed over",
       {S::kEmpty, S::kHangUp, S::kAddresses},
       {1, 1, 1},
       {"192.0.2.10", "192.0.2.11"}},
      {"nobody has an address",
       {S::kEmpty, S::kNxDomain, S::kEmpty},
       {1, 1, 1},
       {},
       kNoAddress,
       "diag: 9.9.9.9 has no address for collector.example.test."},
      {"the last error is returned",
       {S::kEmpty, S::kHangUp, S::kOtherID},
       {1, 1, 1},
       {},
       kOtherQuestion,
       "diag: DNS answer to another question"},
      {"an answer that is no DNS message",
       {S::kEmpty, S::kHangUp, S::kGarbage},
       {1, 1, 1},
       {},
       kBadDNSAnswer,
       "diag: DNS answer from 9.9.9.9: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Resolvers r(c.scripts);
    auto got = resolveThrough({}, r.dial(), "collector.example.test");
    EXPECT_EQ(r.asked(), c.asked);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(c.kind)) << got.error().message();
      EXPECT_TRUE(got.error().message().starts_with(c.message)) << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ResolveThrough, AsksForTheAddressRecursively) {
  Resolvers r({Script::kAddresses, Script::kAddresses, Script::kAddresses});
  ASSERT_TRUE(resolveThrough({}, r.dial(), "collector.example.test."));  // already qualified
  auto queries = r.servers[0].queries();
  ASSERT_EQ(queries.size(), 1u);
  const auto& q = queries[0];
  EXPECT_FALSE(q.response());
  EXPECT_TRUE(q.recursion_desired());
  EXPECT_EQ(q.opcode(), 0);
  EXPECT_EQ(q.questions, (std::vector<dns::Question>{{"collector.example.test", dns::kTypeA, dns::kClassIn}}));
  EXPECT_TRUE(q.answers.empty());
}

// A real authoritative server (Debian's nsd) for one zone, on a loopback port.
class Nsd {
 public:
  Nsd() : port_(tavik::testing::freePort()) {
    std::ofstream(dir_.file("example.test.zone")) << "$ORIGIN example.test.\n$TTL 300\n"
                                                     "@ IN SOA ns admin 1 3600 600 86400 300\n"
                                                     "@ IN NS ns\n"
                                                     "ns IN A 127.0.0.1\n"
                                                     "collector IN A 192.0.2.20\n"
                                                     "collector IN A 192.0.2.21\n"
                                                     "alias IN CNAME collector\n";
    std::ofstream(dir_.file("nsd.conf")) << "server:\n  ip-address: 127.0.0.1@" << port_
                                         << "\n  do-ip6: no\n  username: \"\"\n  chroot: \"\"\n"
                                         << "  zonesdir: \"" << dir_.path() << "\"\n  pidfile: \"" << dir_.file("pid")
                                         << "\"\n  xfrdfile: \"" << dir_.file("xfrd") << "\"\n  zonelistfile: \""
                                         << dir_.file("zones") << "\"\n  database: \"\"\n  server-count: 1\n"
                                         << "remote-control:\n  control-enable: no\n"
                                         << "zone:\n  name: example.test\n  zonefile: example.test.zone\n";
    out_ =
        tavik::testing::spawnWithOutput({"/usr/sbin/nsd", "-d", "-c", dir_.file("nsd.conf")}, dir_.file("log"), pid_);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!tavik::testing::canConnect(port_) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~Nsd() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::fclose(out_);
  }
  int port() const { return port_; }

 private:
  tavik::testing::TempDir dir_;
  int port_;
  pid_t pid_ = 0;
  FILE* out_ = nullptr;
};

TEST(ResolveThrough, RealServer) {
  ASSERT_EQ(::access("/usr/sbin/nsd", X_OK), 0) << "nsd is not installed (deps/diagnostics.apt)";
  Nsd nsd;
  ASSERT_TRUE(tavik::testing::canConnect(nsd.port())) << "nsd did not start";
  std::atomic<int> dials = 0;
  httpclient::DialFunc dial = [&](const httpclient::DialContext& ctx, const std::string& host,
                                  std::uint16_t port) -> base::Result<bypass::Conn> {
    ++dials;
    if (std::ranges::find(kPublicResolvers, host) == kPublicResolvers.end() || port != 53)
      return base::fail("not in the test's network: " + host);
    return httpclient::DialTCP(ctx, "127.0.0.1", static_cast<std::uint16_t>(nsd.port()));
  };
  struct Case {
    const char* name;
    std::vector<std::string> want;  // empty: no address anywhere
    int dials;
  };
  const Case cases[] = {
      {"collector.example.test", {"192.0.2.20", "192.0.2.21"}, 1},
      {"alias.example.test", {"192.0.2.20", "192.0.2.21"}, 1},  // through the alias
      {"ns.example.test", {"127.0.0.1"}, 1},
      {"missing.example.test", {}, 3},  // NXDOMAIN from each
      {"elsewhere.test", {}, 3},        // not served: REFUSED from each
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dials = 0;
    auto got = resolveThrough({}, dial, c.name);
    EXPECT_EQ(dials.load(), c.dials);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(kNoAddress)) << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      std::ranges::sort(*got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ResolveThrough, NamesTheWireCannotCarryAreRefusedBeforeAnyQuery) {
  auto label = [](char c, std::size_t n) { return std::string(n, c); };
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes: 254 with the final dot, 255 on the wire.
  const std::string longest = label('a', 63) + "." + label('b', 63) + "." + label('c', 63) + "." + label('d', 61);
  struct Case {
    std::string name;
    bool refused;
  };
  const Case cases[] = {
      {longest, false},
      {longest + "d", true},             // 256 bytes on the wire
      {label('x', 64) + ".test", true},  // a label over 63 bytes
      {"a..test", true},                 // an empty label
      {label('e', 300), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    Resolvers r({Script::kAddresses, Script::kAddresses, Script::kAddresses});
    auto got = resolveThrough({}, r.dial(), c.name);
    if (c.refused) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(kNotDNSName)) << got.error().message();
      EXPECT_EQ(r.dials.load(), 0);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(r.dials.load(), 1);
    }
  }
}

}  // namespace
}  // namespace tavik::diag

namespace tavik::diag {
namespace {

// A stop request ends the wait for a silent resolver, and no other is asked.
TEST(ResolveThrough, StopEndsTheQuery) {
  loopback::PlainListener silent(loopback::PlainListener::Behaviour::kMute);
  std::stop_source stop;
  int dials = 0;
  httpclient::DialFunc dial = [&](const httpclient::DialContext& ctx, const std::string&,
                                  std::uint16_t) -> base::Result<bypass::Conn> {
    ++dials;
    auto conn = httpclient::DialTCP(ctx, "127.0.0.1", silent.port());
    stop.request_stop();  // the person gives up while the query is on its way
    return conn;
  };
  auto got = resolveThrough(stop.get_token(), dial, "collector.example.test");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "diag: DNS query cancelled");
  EXPECT_EQ(dials, 1);
}

}  // namespace
}  // namespace tavik::diag
