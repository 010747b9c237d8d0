#pragma once
// Time is injected: code that waits or stamps records takes a Clock, so tests
// drive schedules in virtual time instead of sleeping.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tavik::base {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using duration = std::chrono::nanoseconds;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Waits for `d`; returns false at once when `stop` is requested first.
  virtual bool sleep_for(duration d, std::stop_token stop) = 0;
};

// Wall time and real waiting.
Clock& real_clock();

// Virtual time for tests: sleepers wake when advance() passes their deadline.
class ManualClock : public Clock {
 public:
  explicit ManualClock(time_point start = time_point(std::chrono::seconds(1'700'000'000)));
  time_point now() const override;
  bool sleep_for(duration d, std::stop_token stop) override;
  void advance(duration d);
  // Blocks until `n` threads are asleep on this clock; lets a test advance time
  // only once the code under test has reached its wait.
  void wait_for_sleepers(int n);

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  time_point now_;
  int sleepers_ = 0;
};

std::int64_t unix_seconds(Clock::time_point t);

}  // namespace tavik::base
