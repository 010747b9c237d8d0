#pragma once
// Driver: where the proxy engine of one connection runs. Connecting,
// switching and recovery use only this, whether the engine runs in this
// process (LibraryDriver) or in the privileged helper (the helper driver).
// A driver is started once and stopped once; a new configuration is a new driver.

#include <string>

#include "base/error.h"

namespace tavik::embed {

class Driver {
 public:
  virtual ~Driver() = default;
  // The tag of the outbound in use ("node-3"); empty when unknown or stopped.
  virtual std::string SelectedTag() = 0;
  virtual base::Status Start() = 0;
  virtual base::Status Stop() = 0;
};

}  // namespace tavik::embed
