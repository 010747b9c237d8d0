// One run at a time, pre-emption by priority, the abort signal and pacing, all
// on virtual time.

#include "diag/slot.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tavik::diag {
namespace {

using namespace std::chrono_literals;

const Time kStart = Time(std::chrono::seconds(1'700'000'000));

// Claims on another thread, for claims that must wait for a stopped run.
std::future<std::shared_ptr<Run>> claim_async(Slot& slot, std::string_view trigger) {
  return std::async(std::launch::async,
                    [&slot, t = std::string(trigger)] { return slot.Claim(t, {"node-a"}, kStart); });
}

TEST(SlotClaim, PriorityTable) {
  struct Case {
    std::string_view current, incoming;
    bool refused_at_once;
    std::string_view stop_reason;  // given to the current run when not refused
  };
  const Case cases[] = {
      {kUserAction, kStartup, true, ""},
      {kUserAction, kBackground, true, ""},
      {kUserAction, kUserAction, true, ""},
      {kUserAction, kNetworkChange, false, kReasonNetworkChange},
      {kStartup, kUserAction, false, kReasonPreempted},
      {kBackground, kStartup, false, kReasonPreempted},
      {kBackground, kBackground, false, kReasonPreempted},
      {kNetworkChange, kNetworkChange, false, kReasonNetworkChange},
      {kNetworkChange, kUserAction, false, kReasonPreempted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " then " + std::string(c.incoming));
    base::ManualClock clock;
    Slot slot(clock);
    auto old = slot.Claim(c.current, {"n1", "n2"}, kStart + 5s);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->Trigger, c.current);
    EXPECT_EQ(old->StartsAt, kStart + 5s);
    EXPECT_EQ(old->Planned, (std::vector<std::string>{"n1", "n2"}));
    if (c.refused_at_once) {
      EXPECT_EQ(slot.Claim(c.incoming, {}, kStart), nullptr);
      EXPECT_EQ(slot.Current(), old);
      EXPECT_EQ(old->Aborted(), "");
      continue;
    }
    auto pending = claim_async(slot, c.incoming);
    clock.wait_for_sleepers(1);  // the claim is waiting for the slot
    EXPECT_EQ(old->Aborted(), c.stop_reason);
    EXPECT_TRUE(old->abort_token().stop_requested());
    EXPECT_EQ(slot.Current(), old);
    slot.Release(old);
    clock.advance(Slot::kReleasePoll);
    auto fresh = pending.get();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->Trigger, c.incoming);
    EXPECT_EQ(slot.Current(), fresh);
    EXPECT_EQ(fresh->Aborted(), "");
    // A late release of the stopped run leaves the new one in place.
    slot.Release(old);
    EXPECT_EQ(slot.Current(), fresh);
    slot.Release(fresh);
    EXPECT_EQ(slot.Current(), nullptr);
  }
}

TEST(SlotClaim, RunThatNeverReleasesKeepsTheSlot) {
  base::ManualClock clock;
  Slot slot(clock);
  auto stuck = slot.Claim(kBackground, {}, kStart);
  ASSERT_TRUE(stuck);
  auto pending = claim_async(slot, kUserAction);
  // At 29 seconds the claim is still waiting...
  for (int second = 0; second < 29; ++second) {
    clock.wait_for_sleepers(1);
    clock.advance(1s);
  }
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  // ...and at 30 seconds it gives up.
  clock.wait_for_sleepers(1);
  clock.advance(1s);
  EXPECT_EQ(pending.get(), nullptr);
  EXPECT_EQ(slot.Current(), stuck);
  EXPECT_EQ(stuck->Aborted(), kReasonPreempted);
}

TEST(SlotRun, StopKeepsTheFirstReason) {
  base::ManualClock clock;
  diag::Run run(kStartup, kStart, {}, clock);
  EXPECT_EQ(run.Aborted(), "");
  EXPECT_FALSE(run.abort_token().stop_requested());
  run.stop(kReasonNetworkChange);
  run.stop(kReasonPreempted);
  EXPECT_EQ(run.Aborted(), kReasonNetworkChange);
  EXPECT_EQ(run.Reason(), kReasonNetworkChange);
  EXPECT_TRUE(run.abort_token().stop_requested());
}

TEST(SlotRun, ProgressAndLines) {
  base::ManualClock clock;
  diag::Run run(kUserAction, kStart, {"a", "b", "c"}, clock);
  EXPECT_EQ(run.Done(), 0);
  EXPECT_TRUE(run.Lines().empty());
  run.Record(1, {"a", "tls", "ok", "a.example"});
  run.Progress(2);
  run.Record(3, {"c", "none", "timeout", ""});
  EXPECT_EQ(run.Done(), 3);
  EXPECT_EQ(run.Lines(), (std::vector<NodeLine>{{"a", "tls", "ok", "a.example"}, {"c", "none", "timeout", ""}}));
}

TEST(SlotRun, WaitOutEndsOnTimeOrAbort) {
  struct Case {
    std::string_view name;
    Duration wait;
    bool stop_before, stop_during;
    bool want;
    Duration virtual_elapsed;
  };
  const Case cases[] = {
      {"zero wait", 0s, false, false, true, 0s},
      {"negative wait", -1s, false, false, true, 0s},
      {"zero wait on an aborted run", 0s, true, false, false, 0s},
      {"timer runs out", 10s, false, false, true, 10s},
      {"aborted after 2 of 10 seconds", 10s, false, true, false, 2s},
      {"already aborted", 10s, true, false, false, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    diag::Run run(kBackground, kStart, {}, clock);
    if (c.stop_before) run.stop(kReasonPreempted);
    const auto t0 = clock.now();
    auto waiting = std::async(std::launch::async, [&] { return run.WaitOut(c.wait); });
    if (c.wait > 0s && !c.stop_before) {
      clock.wait_for_sleepers(1);
      if (c.stop_during) {
        clock.advance(2s);
        run.stop(kReasonNetworkChange);
      } else {
        clock.advance(c.wait);
      }
    }
    EXPECT_EQ(waiting.get(), c.want);
    EXPECT_EQ(clock.now() - t0, c.virtual_elapsed);
  }
}

TEST(SlotPacing, PauseBetweenNodes) {
  base::ManualClock clock;
  Pacer pace(clock, 3);
  Duration lo = 1h, hi = 0s;
  for (int i = 0; i < 500; ++i) {
    auto d = pace.NextDelay();
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  EXPECT_GE(lo, 700ms);
  EXPECT_LT(lo, 900ms);
  EXPECT_LT(hi, 2500ms);
  EXPECT_GT(hi, 2300ms);

  // The pause sleeps on the clock and ends early on a stop request.
  std::stop_source stop;
  auto paused = std::async(std::launch::async, [&] { return pace(stop.get_token()); });
  clock.wait_for_sleepers(1);
  clock.advance(2500ms);
  EXPECT_TRUE(paused.get());
  auto stopped = std::async(std::launch::async, [&] { return pace(stop.get_token()); });
  clock.wait_for_sleepers(1);
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
}

}  // namespace
}  // namespace tavik::diag
