#include "gui/helper_driver.h"

namespace tavik::gui {

helperDriver::~helperDriver() {
  std::jthread beat;
  {
    std::lock_guard lock(mu);
    if (stopBeat) stopBeat->request_stop();
    stopBeat.reset();
    beat = std::move(beat_);
  }
}

base::Status helperDriver::Start() {
  if (auto s = ensureHelper(setup_); !s) return s;
  auto r = helperCall(setup_.socket, helper::kOpStart, &cfg, killSwitch);
  if (!r) return base::fail(r.error());
  if (!r->ok) return base::fail(r->error.value_or(""));
  std::jthread previous;
  {
    std::lock_guard lock(mu);
    if (stopBeat) return base::ok();
    previous = std::move(beat_);  // a task ended by an earlier Stop
    beat_ = std::jthread([socket = setup_.socket, clock = setup_.clock](std::stop_token stop) {
      while (clock->sleep_for(kHeartbeatInterval, stop)) (void)helperCall(socket, helper::kOpHeartbeat);
    });
    stopBeat = beat_.get_stop_source();
  }
  return base::ok();
}

base::Status helperDriver::Stop() {
  {
    std::lock_guard lock(mu);
    if (stopBeat) stopBeat->request_stop();
    stopBeat.reset();
  }
  auto r = helperCall(setup_.socket, helper::kOpStop);
  if (!r) return base::fail(r.error());
  if (!r->ok) return base::fail(r->error.value_or(""));
  return base::ok();
}

std::string helperDriver::SelectedTag() {
  auto r = helperCall(setup_.socket, helper::kOpSelected);
  if (!r || !r->ok) return "";
  return r->tag.value_or("");
}

bool helperDriver::heartbeatRunning() {
  std::lock_guard lock(mu);
  return stopBeat.has_value();
}

}  // namespace tavik::gui
