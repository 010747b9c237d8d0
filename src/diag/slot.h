#pragma once
// At most one diagnostics run at a time. A newer run takes over from an older
// one by priority: the older run is told to stop and the newer one waits for
// its slot to empty. Each run carries a small shared record through which the
// screen reads its progress and through which it is told to stop.

#include <memory>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "diag/records.h"
#include "diag/schedule.h"

namespace tavik::diag {

inline constexpr std::string_view kReasonPreempted = "preempted";
inline constexpr std::string_view kReasonNetworkChange = "network_change";

class Run {
 public:
  Run(std::string_view trigger, Time starts_at, std::vector<std::string> planned, base::Clock& clock);

  const diag::Trigger Trigger;
  const Time StartsAt;
  const std::vector<std::string> Planned;

  int Done() const;
  std::vector<NodeLine> Lines() const;
  void Record(int done, NodeLine line);
  void Progress(int done);
  // The reason once the abort signal has fired, else empty; never waits.
  std::string Aborted() const;
  std::string Reason() const { return Aborted(); }
  // True when `d` ran out, false when the run was aborted first.
  bool WaitOut(Duration d);
  // The abort signal, for waits and probes of the run's own.
  std::stop_token abort_token() const { return abort_.get_token(); }

  // Fires the abort signal with `reason`; the first reason wins.
  void stop(std::string_view reason);

 private:
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::vector<NodeLine> lines_;
  int done_ = 0;
  std::string reason_;
  std::stop_source abort_;
};

class Slot {
 public:
  // How often and how long a claim waits for a stopped run to release.
  static constexpr Duration kReleasePoll = std::chrono::milliseconds(100);
  static constexpr Duration kReleaseWait = std::chrono::seconds(30);

  explicit Slot(base::Clock& clock) : clock_(clock) {}

  // The new current run, or null when the claim is refused.
  std::shared_ptr<Run> Claim(std::string_view trigger, std::vector<std::string> planned, Time starts_at);
  std::shared_ptr<Run> Current() const;
  // Empties the slot only if `run` still holds it.
  void Release(const std::shared_ptr<Run>& run);

 private:
  bool wait_empty();

  base::Clock& clock_;
  mutable std::mutex mu_;
  std::shared_ptr<Run> cur_;
};

// The pause between two nodes of a run: 700 ms plus a uniform random part
// below 1800 ms.
class Pacer {
 public:
  static constexpr Duration kBase = std::chrono::milliseconds(700);
  static constexpr Duration kSpread = std::chrono::milliseconds(1800);

  Pacer(base::Clock& clock, std::uint64_t seed) : clock_(clock), rnd_(seed) {}
  Duration NextDelay();
  // Sleeps for the next delay; false when `stop` came first.
  bool operator()(std::stop_token stop);

 private:
  base::Clock& clock_;
  std::mt19937_64 rnd_;
};

}  // namespace tavik::diag
