#pragma once
// When an automatic diagnostics run may happen and when it starts: a daily
// allowance of automatic runs (smaller on cellular networks), no second run on
// the same network within the revisit time, a settle period after a network
// change, and random start offsets so that many devices do not probe at once.
//
// Nothing here is persisted: a restart opens a fresh day window. The schedule
// has no lock of its own; its owner serialises every call.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace tavik::diag {

using Duration = std::chrono::nanoseconds;
using Time = base::Clock::time_point;

using Trigger = std::string;
inline constexpr std::string_view kStartup = "startup";
inline constexpr std::string_view kBackground = "background";
inline constexpr std::string_view kNetworkChange = "network_change";
inline constexpr std::string_view kUserAction = "user_action";

struct Budget {
  int PerDay = 8;
  int PerDayCellular = 4;
};

struct Timing {
  Duration BackgroundMin = std::chrono::minutes(40);
  Duration BackgroundMax = std::chrono::hours(6);
  Duration Settle = std::chrono::seconds(20);
  Duration OffsetMax = std::chrono::seconds(90);
  Duration Revisit = std::chrono::hours(4);
};

inline constexpr std::string_view kWhyBudget = "budget spent";
inline constexpr std::string_view kWhySettling = "network still settling";
inline constexpr std::string_view kWhyRecent = "measured here recently";
inline constexpr std::string_view kWhyConfirmed = "confirmed";

struct Decision {
  bool Run = false;
  Duration After{};  // when a refused trigger would next be allowed
  std::string Why;
  friend bool operator==(const Decision&, const Decision&) = default;
};

struct Plan {
  bool Run = false;
  Duration Wait{};  // before the run touches the network
  std::string Why;
  Duration After{};
  friend bool operator==(const Plan&, const Plan&) = default;
};

class Schedule {
 public:
  Schedule(Budget budget, Timing timing, std::uint64_t seed);
  // The built-in budget and timing, seeded with the clock's time in nanoseconds.
  static Schedule New(const base::Clock& clock);

  diag::Plan Plan(std::string_view trigger, const std::string& fingerprint, bool cellular, Time now);
  Decision Decide(std::string_view trigger, const std::string& fingerprint, bool cellular, Time now);
  Decision Confirm(const std::string& fingerprint, bool cellular, Time now);
  void Record(const std::string& fingerprint, bool spend, bool mark, Time now);
  void Ran(const std::string& fingerprint, Time now) { Record(fingerprint, true, true, now); }
  void Note(const std::string& fingerprint, Time now) { Record(fingerprint, false, true, now); }

  Duration NextBackgroundDelay();
  Duration StartOffset();  // in [0, OffsetMax)
  int SpentToday() const { return spent_today_; }
  void NetworkChanged(const std::string& fingerprint, Time now);

  const Budget& budget() const { return budget_; }
  const Timing& timing() const { return timing_; }

 private:
  void roll_day(Time now);
  std::optional<Decision> check_budget(bool cellular, Time now) const;
  std::optional<Decision> check_revisit(const std::string& fingerprint, Time now) const;
  Duration trigger_wait(std::string_view trigger);
  Duration uniform(Duration bound);  // in [0, bound); 0 when bound is not positive

  Budget budget_;
  Timing timing_;
  std::mt19937_64 rnd_;
  int spent_today_ = 0;
  std::optional<Time> day_start_;
  std::map<std::string, Time> last_by_env_;
  std::string pending_env_;
  std::optional<Time> pending_since_;
};

}  // namespace tavik::diag
