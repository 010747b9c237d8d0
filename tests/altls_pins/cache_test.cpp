#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "altls/pins/cache.h"
#include "altls/pins/singleflight.h"
#include "base/clock.h"

namespace tavik::altls::pins {
namespace {

using std::chrono::seconds;

PinSet one_pin() {
  PinSet set;
  set.Digests = {std::string(64, 'a')};
  return set;
}

TEST(PinCache, LifetimeFollowsTheTtlWithinLimits) {
  struct Case {
    std::string what;
    PinSet set;
    std::chrono::nanoseconds ttl;
    seconds life;
  };
  const std::vector<Case> cases = {
      {"ttl within limits", one_pin(), seconds(60), seconds(60)},
      {"ttl zero means none given", one_pin(), seconds(0), seconds(300)},
      {"negative ttl", one_pin(), seconds(-5), seconds(300)},
      {"ttl over the ceiling", one_pin(), seconds(3600), seconds(300)},
      {"ttl at the ceiling", one_pin(), seconds(300), seconds(300)},
      {"empty set, whatever the ttl", PinSet{}, seconds(3600), seconds(20)},
      {"empty set without ttl", PinSet{}, seconds(0), seconds(20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::ManualClock clock;
    pinCache cache;
    cache.insert("site.zarn", c.set, c.ttl, clock.now());
    clock.advance(c.life - seconds(1));
    auto hit = cache.lookup("site.zarn", clock.now());
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(*hit, c.set);
    clock.advance(seconds(1));  // expiry is not after now any more
    EXPECT_FALSE(cache.lookup("site.zarn", clock.now()).has_value());
    EXPECT_FALSE(cache.lookup("other.zarn", clock.now()).has_value());
  }
}

TEST(AddrCache, LifetimeFollowsTheTtlWithinLimits) {
  const std::vector<std::pair<std::chrono::nanoseconds, seconds>> cases = {
      {seconds(30), seconds(30)}, {seconds(0), seconds(300)}, {seconds(900), seconds(300)}};
  for (const auto& [ttl, life] : cases) {
    base::ManualClock clock;
    addrCache cache;
    cache.insert("site.zarn", "10.0.0.1:443", ttl, clock.now());
    clock.advance(life - std::chrono::milliseconds(1));
    EXPECT_EQ(cache.lookup("site.zarn", clock.now()), "10.0.0.1:443");
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(cache.lookup("site.zarn", clock.now()).has_value());
  }
}

TEST(Caches, HoldAtMost512NamesDroppingTheFirstInserted) {
  base::ManualClock clock;
  addrCache cache;
  auto name = [](int i) { return "n" + std::to_string(i) + ".zarn"; };
  for (int i = 0; i < 512; ++i) cache.insert(name(i), "a", seconds(100), clock.now());
  EXPECT_EQ(cache.size(), 512u);
  // Updating the first name keeps its place at the front of the order.
  cache.insert(name(0), "b", seconds(100), clock.now());
  EXPECT_EQ(cache.lookup(name(0), clock.now()), "b");
  cache.insert(name(512), "a", seconds(100), clock.now());
  EXPECT_EQ(cache.size(), 512u);
  EXPECT_FALSE(cache.lookup(name(0), clock.now()).has_value());
  EXPECT_TRUE(cache.lookup(name(1), clock.now()).has_value());
  EXPECT_TRUE(cache.lookup(name(512), clock.now()).has_value());
  // An expired entry still holds its place until it is pushed out.
  clock.advance(seconds(200));
  cache.insert(name(513), "a", seconds(100), clock.now());
  EXPECT_EQ(cache.size(), 512u);
  EXPECT_FALSE(cache.lookup(name(1), clock.now()).has_value());
  EXPECT_TRUE(cache.lookup(name(513), clock.now()).has_value());
}

TEST(SingleFlight, ConcurrentCallersShareOneCall) {
  SingleFlight<int> flights;
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  constexpr int kCallers = 6;
  std::vector<int> results(kCallers + 1, 0);
  std::thread leader([&] {
    results[0] = flights.run("site.zarn", [&] {
      ++calls;
      entered = true;
      entered.notify_all();
      release.wait(false);
      return 42;
    });
  });
  entered.wait(false);
  std::vector<std::thread> joiners;
  for (int i = 1; i <= kCallers; ++i) {
    joiners.emplace_back([&, i] {
      results[i] = flights.run("site.zarn", [&] {
        ++calls;
        return 7;
      });
    });
  }
  flights.wait_for_waiters("site.zarn", kCallers);
  release = true;
  release.notify_all();
  leader.join();
  for (auto& t : joiners) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (int r : results) EXPECT_EQ(r, 42);
  // Once done, the next call runs afresh.
  EXPECT_EQ(flights.run("site.zarn", [] { return 9; }), 9);
}

}  // namespace
}  // namespace tavik::altls::pins
