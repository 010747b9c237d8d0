// The scheduling rules on virtual time: budget, settle, revisit, confirm and
// the random parts' ranges.

#include "diag/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavik::diag {
namespace {

using namespace std::chrono_literals;

const Time kT0 = Time(std::chrono::seconds(1'700'000'000));

// Offsets switched off so that waits are exact.
Schedule exact_schedule() {
  Timing t;
  t.OffsetMax = 0s;
  return Schedule(Budget{}, t, 1);
}

TEST(ScheduleBudget, DailyAllowanceAndItsWindow) {
  struct Case {
    std::string_view name;
    bool cellular;
    int allowed;
  };
  const Case cases[] = {{"ordinary network", false, 8}, {"cellular network", true, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = exact_schedule();
    // The window opens with the first use; every run is on a network of its own.
    for (int i = 0; i < c.allowed; ++i) {
      auto now = kT0 + std::chrono::minutes(10 * i);
      auto fp = "net-" + std::to_string(i);
      ASSERT_TRUE(s.Decide(kBackground, fp, c.cellular, now).Run) << i;
      s.Ran(fp, now);
    }
    EXPECT_EQ(s.SpentToday(), c.allowed);
    auto now = kT0 + 5h;
    for (std::string_view trigger : {kStartup, kBackground, kNetworkChange}) {
      SCOPED_TRACE(trigger);
      EXPECT_EQ(s.Decide(trigger, "fresh", c.cellular, now),
                (Decision{false, kT0 + 24h - now, std::string(kWhyBudget)}));
    }
    EXPECT_EQ(s.Confirm("fresh", c.cellular, now), (Decision{false, kT0 + 24h - now, std::string(kWhyBudget)}));
    auto plan = s.Plan(kStartup, "fresh", c.cellular, now);
    EXPECT_FALSE(plan.Run);
    EXPECT_EQ(plan.Why, kWhyBudget);
    EXPECT_EQ(plan.After, 19h);
    // One second before the window closes still refused; at 24 hours a new day.
    EXPECT_FALSE(s.Decide(kBackground, "fresh", c.cellular, kT0 + 24h - 1s).Run);
    EXPECT_EQ(s.Decide(kBackground, "fresh", c.cellular, kT0 + 24h), (Decision{true, {}, "background"}));
    EXPECT_EQ(s.SpentToday(), 0);
  }
  // Cellular and ordinary share one count: four runs spend the cellular allowance.
  auto s = exact_schedule();
  for (int i = 0; i < 4; ++i) s.Ran("n" + std::to_string(i), kT0);
  EXPECT_FALSE(s.Decide(kStartup, "x", true, kT0).Run);
  EXPECT_TRUE(s.Decide(kStartup, "x", false, kT0).Run);
}

TEST(ScheduleSettle, NetworkChangeWaitsForTheNetworkToSettle) {
  auto s = exact_schedule();
  // First sight of a network: the whole settle period, claimed at once.
  auto plan = s.Plan(kNetworkChange, "wifi-a", false, kT0);
  EXPECT_EQ(plan, (Plan{true, 20s, std::string(kWhySettling), 20s}));
  // Seen 5 s earlier through NetworkChanged: 15 s left.
  s.NetworkChanged("wifi-b", kT0 + 1min);
  EXPECT_EQ(s.Plan(kNetworkChange, "wifi-b", false, kT0 + 1min + 5s).Wait, 15s);
  // Another network restarts the period.
  EXPECT_EQ(s.Plan(kNetworkChange, "wifi-c", false, kT0 + 1min + 10s).Wait, 20s);
  // Settled: allowed with the trigger's name.
  EXPECT_EQ(s.Decide(kNetworkChange, "wifi-c", false, kT0 + 1min + 30s), (Decision{true, {}, "network_change"}));
  // The settle rule belongs to network changes only.
  s.NetworkChanged("wifi-d", kT0 + 2min);
  EXPECT_TRUE(s.Decide(kStartup, "wifi-d", false, kT0 + 2min).Run);
  // Confirm does not apply it again.
  s.NetworkChanged("wifi-e", kT0 + 3min);
  EXPECT_EQ(s.Confirm("wifi-e", false, kT0 + 3min), (Decision{true, {}, std::string(kWhyConfirmed)}));

  // Random offset on top of the remaining settle time.
  Schedule r(Budget{}, Timing{}, 42);
  for (int i = 0; i < 50; ++i) {
    auto fp = "n" + std::to_string(i);
    auto p = r.Plan(kNetworkChange, fp, false, kT0);
    ASSERT_TRUE(p.Run);
    EXPECT_GE(p.Wait, 20s);
    EXPECT_LT(p.Wait, 110s);
  }
}

TEST(ScheduleSettle, RecordClearsThePendingNetwork) {
  const std::pair<bool, bool> flags[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (auto [spend, mark] : flags) {
    SCOPED_TRACE(std::to_string(spend) + std::to_string(mark));
    auto s = exact_schedule();
    s.NetworkChanged("cafe", kT0);
    s.Record("elsewhere", spend, mark, kT0 + 5s);
    // Had the pending network survived, 10 s would be left; it starts afresh.
    EXPECT_EQ(s.Plan(kNetworkChange, "cafe", false, kT0 + 10s).Wait, 20s);
    EXPECT_EQ(s.SpentToday(), spend ? 1 : 0);
    EXPECT_EQ(s.Decide(kBackground, "elsewhere", false, kT0 + 10s).Run, !mark);
  }
}

TEST(ScheduleRevisit, SameNetworkNotMeasuredTwiceWithinFourHours) {
  auto s = exact_schedule();
  s.Ran("home", kT0);
  const auto later = kT0 + 3h;
  for (std::string_view trigger : {kStartup, kBackground}) {
    SCOPED_TRACE(trigger);
    EXPECT_EQ(s.Decide(trigger, "home", false, later), (Decision{false, 1h, std::string(kWhyRecent)}));
  }
  // A network change to the measured network: settle first, then the revisit rule.
  EXPECT_EQ(s.Decide(kNetworkChange, "home", false, later).Why, kWhySettling);
  EXPECT_EQ(s.Decide(kNetworkChange, "home", false, later + 20s), (Decision{false, 1h - 20s, std::string(kWhyRecent)}));
  auto plan = s.Plan(kBackground, "home", false, later);
  EXPECT_EQ(plan, (Plan{false, {}, std::string(kWhyRecent), 1h}));
  EXPECT_TRUE(s.Decide(kBackground, "office", false, later).Run);
  EXPECT_TRUE(s.Decide(kBackground, "home", false, kT0 + 4h).Run);

  // Confirm refuses once another run marked the network during the wait.
  auto c = exact_schedule();
  ASSERT_TRUE(c.Plan(kStartup, "train", false, kT0).Run);
  c.Note("train", kT0 + 30s);
  EXPECT_EQ(c.Confirm("train", false, kT0 + 60s), (Decision{false, 4h - 30s, std::string(kWhyRecent)}));
  EXPECT_EQ(c.SpentToday(), 0);  // a note spends nothing
}

TEST(ScheduleRandom, WaitsOffsetsAndBackgroundPauses) {
  Schedule s(Budget{}, Timing{}, 7);
  std::vector<Duration> startup, offsets, pauses;
  for (int i = 0; i < 400; ++i) {
    auto fp = "n" + std::to_string(i);
    auto p = s.Plan(kStartup, fp, false, kT0);
    ASSERT_TRUE(p.Run);
    EXPECT_EQ(p.Why, "startup");
    startup.push_back(p.Wait);
    EXPECT_EQ(s.Plan(kBackground, fp, false, kT0).Wait, 0s);
    EXPECT_EQ(s.Plan(kUserAction, fp, false, kT0).Wait, 0s);
    offsets.push_back(s.StartOffset());
    pauses.push_back(s.NextBackgroundDelay());
  }
  struct Range {
    std::string_view name;
    const std::vector<Duration>& values;
    Duration lo, hi;  // [lo, hi)
  };
  const Range ranges[] = {
      {"startup wait", startup, 0s, 90s},
      {"start offset", offsets, 0s, 90s},
      {"background pause", pauses, 40min, 6h},
  };
  for (const auto& r : ranges) {
    SCOPED_TRACE(r.name);
    auto [lo, hi] = std::ranges::minmax(r.values);
    EXPECT_GE(lo, r.lo);
    EXPECT_LT(hi, r.hi);
    // Spread over the range, not stuck at one value or one end.
    EXPECT_LT(lo, r.lo + (r.hi - r.lo) / 10);
    EXPECT_GT(hi, r.hi - (r.hi - r.lo) / 10);
  }

  // Empty ranges give their fixed part.
  Timing fixed;
  fixed.BackgroundMax = fixed.BackgroundMin;
  fixed.OffsetMax = -1s;
  Schedule f(Budget{}, fixed, 7);
  EXPECT_EQ(f.NextBackgroundDelay(), 40min);
  EXPECT_EQ(f.StartOffset(), 0s);
  EXPECT_EQ(f.Plan(kStartup, "x", false, kT0).Wait, 0s);

  // The same seed gives the same sequence; the default schedule seeds itself from
  // its clock.
  Schedule a(Budget{}, Timing{}, 99), b(Budget{}, Timing{}, 99);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a.NextBackgroundDelay(), b.NextBackgroundDelay());
  base::ManualClock clock;
  auto d = Schedule::New(clock);
  EXPECT_EQ(d.budget().PerDay, 8);
  EXPECT_EQ(d.timing().Revisit, 4h);
}

}  // namespace
}  // namespace tavik::diag
