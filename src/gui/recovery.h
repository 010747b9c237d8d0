#pragma once
// The watcher's bookkeeping between probes: how many checks in a row failed,
// when the last recovery started and when the tunnel was last left to reach
// the control plane directly. Pure logic; the caller passes the time and holds
// the App mutex.

#include <chrono>

namespace tavik::gui {

class Recovery {
 public:
  using time_point = std::chrono::system_clock::time_point;

  // Failed checks in a row that start a recovery.
  static constexpr int kFailuresToRecover = 3;
  // The least time between two recoveries.
  static constexpr std::chrono::seconds kRecoverySpacing{45};
  // The least time between two fetches around the tunnel.
  static constexpr std::chrono::seconds kFallbackSpacing{300};

  // Records one check; true when this failure starts a recovery (the count
  // then starts again from zero).
  bool Observed(bool ok, time_point now);
  void Succeeded() { failures = 0; }
  bool Probing() const { return failures > 0; }
  bool MayLeaveTunnel(time_point now) const;
  void NoteLeftTunnel(time_point now) { lastFallback = now; }

  int failures = 0;
  time_point lastAttempt{};   // zero: never
  time_point lastFallback{};  // zero: never
};

}  // namespace tavik::gui
