#pragma once
// Virtual time that also counts the waits begun on it, so a test knows when a
// task sleeping in a loop has done the work of one wake-up: it has once it
// begins its next wait. No real time passes for the code under test.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/clock.h"

namespace tavik::testing {

class CountingClock : public base::ManualClock {
 public:
  bool sleep_for(duration d, std::stop_token stop) override {
    {
      std::lock_guard lock(mu_);
      ++begun_;
      ++asleep_;
      if (asleep_ > most_) most_ = asleep_;
    }
    cv_.notify_all();
    bool woke = ManualClock::sleep_for(d, stop);
    std::lock_guard lock(mu_);
    --asleep_;
    return woke;
  }

  // Waits begun so far.
  std::uint64_t begun() const {
    std::lock_guard lock(mu_);
    return begun_;
  }
  // The most tasks asleep on this clock at once.
  int most_at_once() const {
    std::lock_guard lock(mu_);
    return most_;
  }
  // Blocks until `n` waits have begun in all; false when `limit` of real time
  // passes first (the code under test never came round).
  bool wait_for_begun(std::uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return begun_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t begun_ = 0;
  int asleep_ = 0;
  int most_ = 0;
};

}  // namespace tavik::testing
