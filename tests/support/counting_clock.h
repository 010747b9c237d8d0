#pragma once
// Virtual time that also counts the waits begun on it, so a test knows when a
// task sleeping in a loop has done the work of one wake-up: it has once it
// begins its next wait. A wait counts from the moment its deadline is set, so
// time advanced after wait_for_begun() returns always reaches it. No real time
// passes for the code under test.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "base/clock.h"

namespace tavik::testing {

class CountingClock : public base::Clock {
 public:
  explicit CountingClock(time_point start = time_point(std::chrono::seconds(1'700'000'000))) : now_(start) {}

  time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  bool sleep_for(duration d, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    const auto deadline = now_ + std::chrono::duration_cast<time_point::duration>(d);
    ++begun_;
    if (++asleep_ > most_) most_ = asleep_;
    cv_.notify_all();
    const bool woke = cv_.wait(lock, stop, [&] { return now_ >= deadline; });
    --asleep_;
    return woke;
  }

  void advance(duration d) {
    {
      std::lock_guard lock(mu_);
      now_ += std::chrono::duration_cast<time_point::duration>(d);
    }
    cv_.notify_all();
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
  std::condition_variable_any cv_;
  time_point now_;
  std::uint64_t begun_ = 0;
  int asleep_ = 0;
  int most_ = 0;
};

}  // namespace tavik::testing
