#pragma once
// The engine in the privileged helper: the TUN mode. The helper keeps the
// engine; this driver keeps only the heartbeat that tells the helper the
// application is still there.

#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "embed/driver.h"
#include "gui/helper_install.h"

namespace tavik::gui {

inline constexpr std::chrono::seconds kHeartbeatInterval{10};

class helperDriver final : public embed::Driver {
 public:
  helperDriver(nlohmann::json cfg, bool killSwitch, HelperSetup setup)
      : cfg(std::move(cfg)), killSwitch(killSwitch), setup_(std::move(setup)) {}
  // Ends the heartbeat; the helper's engine stays until Stop or the helper's
  // own heartbeat time-out.
  ~helperDriver() override;

  // "selected": the tag when the call worked and "ok" was true, else empty.
  std::string SelectedTag() override;
  // ensureHelper, then "start" with the document; then the heartbeat (one
  // task however often Start is called).
  base::Status Start() override;
  // Ends the heartbeat first, then "stop".
  base::Status Stop() override;

  bool heartbeatRunning();

  const nlohmann::json cfg;
  const bool killSwitch;

 private:
  HelperSetup setup_;
  std::mutex mu;  // guards stopBeat and the task
  std::optional<std::stop_source> stopBeat;
  std::jthread beat_;
};

}  // namespace tavik::gui
