#include "diag/slot.h"

namespace tavik::diag {

Run::Run(std::string_view trigger, Time starts_at, std::vector<std::string> planned, base::Clock& clock)
    : Trigger(trigger), StartsAt(starts_at), Planned(std::move(planned)), clock_(clock) {}

int Run::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

std::vector<NodeLine> Run::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void Run::Record(int done, NodeLine line) {
  std::lock_guard lock(mu_);
  done_ = done;
  lines_.push_back(std::move(line));
}

void Run::Progress(int done) {
  std::lock_guard lock(mu_);
  done_ = done;
}

std::string Run::Aborted() const {
  std::lock_guard lock(mu_);
  return reason_;
}

void Run::stop(std::string_view reason) {
  std::lock_guard lock(mu_);
  if (!reason_.empty() || abort_.stop_requested()) return;
  reason_ = std::string(reason);
  abort_.request_stop();
}

bool Run::WaitOut(Duration d) {
  if (d <= Duration::zero()) return !abort_.stop_requested();
  return clock_.sleep_for(d, abort_.get_token());
}

bool Slot::wait_empty() {
  auto start = clock_.now();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!cur_) return true;
    }
    if (clock_.now() - start >= kReleaseWait) return false;
    clock_.sleep_for(kReleasePoll, {});
  }
}

std::shared_ptr<Run> Slot::Claim(std::string_view trigger, std::vector<std::string> planned, Time starts_at) {
  {
    std::lock_guard lock(mu_);
    if (cur_) {
      // A person's own run gives way only to a network change.
      if (cur_->Trigger == kUserAction && trigger != kNetworkChange) return nullptr;
      cur_->stop(trigger == kNetworkChange ? kReasonNetworkChange : kReasonPreempted);
    }
  }
  // The lock is released while waiting, so the stopped run can release.
  wait_empty();
  std::lock_guard lock(mu_);
  if (cur_) return nullptr;
  cur_ = std::make_shared<Run>(trigger, starts_at, std::move(planned), clock_);
  return cur_;
}

std::shared_ptr<Run> Slot::Current() const {
  std::lock_guard lock(mu_);
  return cur_;
}

void Slot::Release(const std::shared_ptr<Run>& run) {
  std::lock_guard lock(mu_);
  if (run && cur_ == run) cur_.reset();
}

Duration Pacer::NextDelay() {
  std::uniform_int_distribution<Duration::rep> pick(0, kSpread.count() - 1);
  return kBase + Duration(pick(rnd_));
}

bool Pacer::operator()(std::stop_token stop) { return clock_.sleep_for(NextDelay(), std::move(stop)); }

}  // namespace tavik::diag
