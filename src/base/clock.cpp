#include "base/clock.h"

#include <thread>

namespace tavik::base {
namespace {

class RealClock : public Clock {
 public:
  time_point now() const override { return std::chrono::system_clock::now(); }
  bool sleep_for(duration d, std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }
};

}  // namespace

Clock& real_clock() {
  static RealClock c;
  return c;
}

ManualClock::ManualClock(time_point start) : now_(start) {}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::sleep_for(duration d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  auto deadline = now_ + d;
  ++sleepers_;
  cv_.notify_all();
  bool done = cv_.wait(lock, stop, [&] { return now_ >= deadline; });
  --sleepers_;
  return done;
}

void ManualClock::advance(duration d) {
  {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  cv_.notify_all();
}

void ManualClock::wait_for_sleepers(int n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return sleepers_ >= n; });
}

std::int64_t unix_seconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace tavik::base
