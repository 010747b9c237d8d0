#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "altls/pins/errors.h"
#include "altls/pins/resolver.h"
#include "base/clock.h"
#include "dns_wire.h"
#include "nsd_server.h"
#include "scripted_peer.h"
#include "support/ports.h"

namespace tavik::altls::pins {
namespace {

using std::chrono::seconds;
using testpeer::framed;
using testpeer::ScriptedPeer;
using testwire::Wire;

const std::string kNoPinText = "this zarn name has published no TLS key fingerprint";
const std::string kDownText = "the zarn resolver did not answer";
const std::string kUnreachableText = "the site did not answer";

// A dialer that counts the connections it opens: the tunnel's dialer in
// production, here plain loopback TCP.
struct CountingDial {
  std::atomic<int> dials{0};
  DialFunc func() {
    return [this](const Context&, std::string_view network, std::string_view address) -> base::Result<base::UniqueFd> {
      ++dials;
      EXPECT_EQ(network, "tcp");
      const auto colon = address.rfind(':');
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(std::string(address.substr(colon + 1)))));
      base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        return base::fail("test dial failed");
      }
      return fd;
    };
  }
};

class ResolverWithNsd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(nsd.running()) << "nsd did not start:\n" << nsd.log(); }
  testnsd::NsdServer nsd;
};

TEST_F(ResolverWithNsd, PinsFromRealTlsaRecords) {
  ResolverPins resolver;
  resolver.Addr = nsd.addr();
  const Context ctx;

  auto site = resolver.PinsFor(ctx, "Site.ZARN.:443");
  ASSERT_TRUE(site.has_value()) << site.error().message();
  EXPECT_EQ(site->Digests, std::vector<std::string>{nsd.key1().digest});
  EXPECT_EQ(site->ttl, seconds(120));
  EXPECT_TRUE(site->Matches(nsd.key1().spki));
  EXPECT_FALSE(site->Matches(nsd.key2().spki));

  // Selector 0 is not a key pin: one digest stays; the TTL is the smaller.
  auto two = resolver.PinsFor(ctx, "two.zarn");
  ASSERT_TRUE(two.has_value()) << two.error().message();
  EXPECT_EQ(two->Digests, std::vector<std::string>{nsd.key2().digest});
  EXPECT_EQ(two->ttl, seconds(60));
  EXPECT_TRUE(two->Matches(nsd.key2().spki));
  EXPECT_FALSE(two->Matches(nsd.key1().spki));

  // A CNAME answer carries records of another owner; bare.zarn's TLSA name
  // exists without a TLSA record.
  for (const std::string name : {"alias.zarn", "bare.zarn"}) {
    auto got = resolver.PinsFor(ctx, name);
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().message();
    EXPECT_TRUE(got->Empty()) << name;
  }
}

TEST_F(ResolverWithNsd, FailuresCarryTheirKinds) {
  ResolverPins resolver;
  resolver.Addr = nsd.addr();
  const Context ctx;
  struct Case {
    std::string name;
    bool pins;  // PinsFor, else AddrFor
    std::string message;
    base::ErrorKind kind;
  };
  const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(52, 'd') + ".zarn";
  const std::vector<Case> cases = {
      {"absent.zarn", true, "this name did not resolve in the zarn namespace", ErrNameUnknown},
      {"absent.zarn", false, kUnreachableText + ": the resolver answered NXDOMAIN for absent.zarn", ErrUnreachable},
      {"example.com", true, kNoPinText + ": the resolver answered REFUSED", ErrNoPin},
      {"example.com", false, kUnreachableText + ": the resolver answered REFUSED for example.com", ErrUnreachable},
      {"_443._tcp.site.zarn", false, kUnreachableText + ": _443._tcp.site.zarn has no address", ErrUnreachable},
      {" ", true, kNoPinText + ": empty name", ErrNoPin},
      {"", false, kUnreachableText + ": empty name", ErrUnreachable},
      {long_name, true, kNoPinText + ": \"_443._tcp." + long_name + ".\" is not a usable name", ErrNoPin},
      {"a.." + std::string("zarn"), false, kUnreachableText + ": name \"a..zarn.\" has an empty label", ErrUnreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.pins ? " pins" : " addr"));
    const base::Error err = c.pins ? resolver.PinsFor(ctx, c.name).error() : resolver.AddrFor(ctx, c.name).error();
    EXPECT_EQ(err.message(), c.message);
    EXPECT_TRUE(err.is(c.kind));
  }
}

TEST_F(ResolverWithNsd, AddressesFromRealARecords) {
  ResolverPins resolver;
  resolver.Addr = nsd.addr();
  const Context ctx;
  EXPECT_EQ(resolver.AddrFor(ctx, "site.zarn"), "127.0.0.10:443");
  EXPECT_EQ(resolver.AddrFor(ctx, "BARE.zarn.:8443"), "127.0.0.11:443");
}

TEST_F(ResolverWithNsd, CachesThroughTheGivenDialer) {
  base::ManualClock clock;
  CountingDial dial;
  ResolverPins resolver;
  resolver.Addr = nsd.addr();
  resolver.Dial = dial.func();
  resolver.Now = [&] { return clock.now(); };
  const Context ctx;

  struct Step {
    std::string name;
    seconds advance;
    int dials;  // after the lookup
  };
  const std::vector<Step> steps = {
      {"site.zarn", seconds(0), 1},    // asked
      {"SITE.zarn", seconds(119), 1},  // cached for its TTL of 120 s
      {"site.zarn", seconds(1), 2},    // expired: asked again
      {"alias.zarn", seconds(0), 3},   // empty set
      {"alias.zarn", seconds(19), 3},  // cached for 20 s
      {"alias.zarn", seconds(1), 4},   // expired
      {"absent.zarn", seconds(0), 5},  // errors are not cached
      {"absent.zarn", seconds(0), 6},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    clock.advance(s.advance);
    (void)resolver.PinsFor(ctx, s.name);
    EXPECT_EQ(dial.dials.load(), s.dials);
  }
  // Addresses are not cached.
  EXPECT_EQ(resolver.AddrFor(ctx, "site.zarn"), "127.0.0.10:443");
  EXPECT_EQ(resolver.AddrFor(ctx, "site.zarn"), "127.0.0.10:443");
  EXPECT_EQ(dial.dials.load(), 8);
}

TEST(ResolverExchange, UnreachableResolvers) {
  const Context ctx;
  {
    ResolverPins resolver;  // no address
    const auto err = resolver.PinsFor(ctx, "site.zarn").error();
    EXPECT_EQ(err.message(), "no resolver address is configured");
    EXPECT_EQ(err.kind(), base::kNoKind);
  }
  {
    ResolverPins resolver;
    resolver.Addr = "127.0.0.1:" + std::to_string(testing::freePort());
    for (const auto& err : {resolver.PinsFor(ctx, "site.zarn").error(), resolver.AddrFor(ctx, "site.zarn").error()}) {
      EXPECT_TRUE(err.message().starts_with(kDownText + ": cannot reach the zarn resolver: ")) << err.message();
      EXPECT_TRUE(err.is(ErrResolverDown));
    }
  }
  {
    ResolverPins resolver;
    resolver.Addr = "10.0.0.1:53";
    resolver.Dial = [](const Context&, std::string_view, std::string_view) -> base::Result<base::UniqueFd> {
      return base::fail("the tunnel is down");
    };
    const auto err = resolver.PinsFor(ctx, "site.zarn").error();
    EXPECT_EQ(err.message(), kDownText + ": cannot reach the zarn resolver: the tunnel is down");
    EXPECT_TRUE(err.is(ErrResolverDown));
  }
}

TEST(ResolverExchange, MalformedAnswersFromAScriptedPeer) {
  const std::string qname = "_443._tcp.site.zarn.";
  Wire looped;
  looped.header(0, 1, 1).question(qname, 52);
  const int here = static_cast<int>(looped.b.size());
  looped.name("x", false).ptr(here).rest(52, 1, 60, testwire::tlsa(3, 1, 1, 7));
  Wire other_owner;
  other_owner.header(0, 1, 1).question(qname, 52).record("_443._tcp.evil.zarn.", 52, 60, testwire::tlsa(3, 1, 1, 7));

  struct Case {
    std::string what;
    std::vector<std::uint8_t> reply;
    std::string prefix;  // empty: an empty pin set
    base::ErrorKind kind = base::kNoKind;
  };
  const std::vector<Case> cases = {
      {"zero length", {0, 0}, kDownText + ": reading the DNS answer: implausible answer length 0", ErrResolverDown},
      {"closed at once", {}, kDownText + ": reading the DNS answer: EOF", ErrResolverDown},
      {"half a prefix", {0}, kDownText + ": reading the DNS answer: unexpected EOF", ErrResolverDown},
      {"shorter than announced",
       {0, 100, 0, 0, 0x81, 0x80},
       kDownText + ": reading the DNS answer: unexpected EOF",
       ErrResolverDown},
      {"compression loop", framed(looped.b), kNoPinText + ": malformed answer section: ", ErrNoPin},
      {"garbage", framed({1, 2, 3}), kNoPinText + ": malformed DNS answer: ", ErrNoPin},
      {"records of another owner", framed(other_owner.b), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(c.reply);
    ResolverPins resolver;
    resolver.Addr = peer.addr();
    auto got = resolver.PinsFor(Context{}, "site.zarn");
    if (c.prefix.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_TRUE(got->Empty());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().message().starts_with(c.prefix)) << got.error().message();
      EXPECT_TRUE(got.error().is(c.kind));
    }
    // The query on the wire: identifier 0, recursion desired, one TLSA question.
    Wire want;
    want.u16(0).u16(0x0100).u16(1).u16(0).u16(0).u16(0).question(qname, 52);
    EXPECT_EQ(peer.last_query(), want.b);
  }
}

TEST(ResolverExchange, AStopRequestEndsAStalledExchange) {
  ScriptedPeer peer(framed({}));
  peer.hold();
  ResolverPins resolver;
  resolver.Addr = peer.addr();
  std::stop_source stop;
  std::thread stopper([&] {
    peer.wait_for_queries(1);
    stop.request_stop();
  });
  auto got = resolver.PinsFor(Context{stop.get_token()}, "site.zarn");
  stopper.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), kDownText + ": reading the DNS answer: the lookup was cancelled");
  EXPECT_TRUE(got.error().is(ErrResolverDown));
  peer.release();
}

TEST(ResolverExchange, JoinersAskAgainWhenTheSharedLookupWasStopped) {
  const std::string qname = "_443._tcp.site.zarn.";
  Wire good;
  good.header(0, 1, 1).question(qname, 52).record(qname, 52, 60, testwire::tlsa(3, 1, 1, 0x5a));
  ScriptedPeer peer(framed(good.b));
  peer.hold();
  ResolverPins resolver;
  resolver.Addr = peer.addr();
  std::stop_source stop;
  base::Result<PinSet> stopped;
  base::Result<PinSet> joined;
  std::thread leader([&] { stopped = resolver.PinsFor(Context{stop.get_token()}, "site.zarn"); });
  peer.wait_for_queries(1);
  std::thread joiner([&] { joined = resolver.PinsFor(Context{}, "site.zarn"); });
  resolver.wait_for_pin_waiters("site.zarn", 1);
  stop.request_stop();
  leader.join();
  peer.release();
  joiner.join();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().is(ErrResolverDown));
  ASSERT_TRUE(joined.has_value()) << joined.error().message();
  EXPECT_EQ(joined->Digests, std::vector<std::string>{testwire::hex_of(0x5a)});
  EXPECT_EQ(peer.connections(), 2);
}

TEST(ResolverExchange, ConcurrentLookupsOfOneNameShareOneQuery) {
  // A failing answer is never cached, so every caller that did not share the
  // running query would make its own.
  Wire servfail;
  servfail.header(2, 0, 0);
  ScriptedPeer peer(framed(servfail.b));
  peer.hold();
  ResolverPins resolver;
  resolver.Addr = peer.addr();
  constexpr int kCallers = 8;
  std::vector<base::Result<PinSet>> results(kCallers);
  std::vector<std::thread> callers;
  callers.emplace_back([&] { results[0] = resolver.PinsFor(Context{}, "site.zarn"); });
  peer.wait_for_queries(1);
  for (int i = 1; i < kCallers; ++i) {
    callers.emplace_back([&, i] { results[i] = resolver.PinsFor(Context{}, i % 2 ? "SITE.zarn" : "site.zarn:443"); });
  }
  resolver.wait_for_pin_waiters("site.zarn", kCallers - 1);
  peer.release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(peer.connections(), 1);
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), kNoPinText + ": the resolver answered SERVFAIL");
  }
  // Another name is another query; the same name afterwards asks again.
  (void)resolver.PinsFor(Context{}, "other.zarn");
  (void)resolver.PinsFor(Context{}, "site.zarn");
  EXPECT_EQ(peer.connections(), 3);
}

TEST(ResolverExchange, ConcurrentAddressLookupsShareOneQuery) {
  // Addresses are never cached: without sharing, every caller would ask.
  Wire answer;
  answer.header(0, 1, 1).question("site.zarn.", 1).record("site.zarn.", 1, 60, {10, 1, 2, 3});
  ScriptedPeer peer(framed(answer.b));
  peer.hold();
  ResolverPins resolver;
  resolver.Addr = peer.addr();
  constexpr int kCallers = 6;
  std::vector<base::Result<std::string>> results(kCallers);
  std::vector<std::thread> callers;
  callers.emplace_back([&] { results[0] = resolver.AddrFor(Context{}, "site.zarn"); });
  peer.wait_for_queries(1);
  for (int i = 1; i < kCallers; ++i) {
    callers.emplace_back([&, i] { results[i] = resolver.AddrFor(Context{}, "Site.Zarn."); });
  }
  resolver.wait_for_addr_waiters("site.zarn", kCallers - 1);
  peer.release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(peer.connections(), 1);
  for (const auto& r : results) EXPECT_EQ(r, "10.1.2.3:443");
  EXPECT_EQ(resolver.AddrFor(Context{}, "site.zarn"), "10.1.2.3:443");
  EXPECT_EQ(peer.connections(), 2);
}

}  // namespace
}  // namespace tavik::altls::pins
