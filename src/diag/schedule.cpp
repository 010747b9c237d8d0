#include "diag/schedule.h"

namespace tavik::diag {
namespace {

constexpr Duration kDay = std::chrono::hours(24);

}  // namespace

Schedule::Schedule(Budget budget, Timing timing, std::uint64_t seed) : budget_(budget), timing_(timing), rnd_(seed) {}

Schedule Schedule::New(const base::Clock& clock) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
  return Schedule(Budget{}, Timing{}, static_cast<std::uint64_t>(ns));
}

// A rolling 24-hour window that opens with its first use.
void Schedule::roll_day(Time now) {
  if (!day_start_) {
    day_start_ = now;
  } else if (now - *day_start_ >= kDay) {
    day_start_ = now;
    spent_today_ = 0;
  }
}

std::optional<Decision> Schedule::check_budget(bool cellular, Time now) const {
  int allowed = cellular ? budget_.PerDayCellular : budget_.PerDay;
  if (spent_today_ < allowed) return std::nullopt;
  return Decision{false, *day_start_ + kDay - now, std::string(kWhyBudget)};
}

std::optional<Decision> Schedule::check_revisit(const std::string& fingerprint, Time now) const {
  auto it = last_by_env_.find(fingerprint);
  if (it == last_by_env_.end()) return std::nullopt;
  auto elapsed = now - it->second;
  if (elapsed >= timing_.Revisit) return std::nullopt;
  return Decision{false, timing_.Revisit - elapsed, std::string(kWhyRecent)};
}

void Schedule::NetworkChanged(const std::string& fingerprint, Time now) {
  if (fingerprint == pending_env_ && pending_since_) return;
  pending_env_ = fingerprint;
  pending_since_ = now;
}

Decision Schedule::Decide(std::string_view trigger, const std::string& fingerprint, bool cellular, Time now) {
  roll_day(now);
  if (auto refused = check_budget(cellular, now)) return *refused;
  if (trigger == kNetworkChange) {
    NetworkChanged(fingerprint, now);
    auto elapsed = now - *pending_since_;
    if (elapsed < timing_.Settle) return Decision{false, timing_.Settle - elapsed, std::string(kWhySettling)};
  }
  if (auto refused = check_revisit(fingerprint, now)) return *refused;
  return Decision{true, {}, std::string(trigger)};
}

diag::Plan Schedule::Plan(std::string_view trigger, const std::string& fingerprint, bool cellular, Time now) {
  auto d = Decide(trigger, fingerprint, cellular, now);
  if (d.Run) return diag::Plan{true, trigger_wait(trigger), d.Why, {}};
  // The run is claimed at once and waits out the settle period in its slot,
  // so the screen can count down to it.
  if (d.Why == kWhySettling) return diag::Plan{true, d.After + trigger_wait(trigger), d.Why, d.After};
  return diag::Plan{false, {}, d.Why, d.After};
}

Decision Schedule::Confirm(const std::string& fingerprint, bool cellular, Time now) {
  roll_day(now);
  if (auto refused = check_budget(cellular, now)) return *refused;
  if (auto refused = check_revisit(fingerprint, now)) return *refused;
  return Decision{true, {}, std::string(kWhyConfirmed)};
}

void Schedule::Record(const std::string& fingerprint, bool spend, bool mark, Time now) {
  roll_day(now);
  if (spend) ++spent_today_;
  if (mark) last_by_env_[fingerprint] = now;
  pending_env_.clear();
  pending_since_.reset();
}

Duration Schedule::uniform(Duration bound) {
  if (bound <= Duration::zero()) return Duration::zero();
  std::uniform_int_distribution<Duration::rep> pick(0, bound.count() - 1);
  return Duration(pick(rnd_));
}

Duration Schedule::trigger_wait(std::string_view trigger) {
  if (trigger == kUserAction || trigger == kBackground) return Duration::zero();
  return uniform(timing_.OffsetMax);
}

Duration Schedule::NextBackgroundDelay() {
  return timing_.BackgroundMin + uniform(timing_.BackgroundMax - timing_.BackgroundMin);
}

Duration Schedule::StartOffset() { return uniform(timing_.OffsetMax); }

}  // namespace tavik::diag
