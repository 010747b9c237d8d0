#pragma once
// The running engine of a connection, wherever it lives (in this process or
// inside the privileged helper). Connect, switch and recovery only see this.

#include <string>

#include "base/error.h"

namespace tavik::gui {

class Driver {
 public:
  virtual ~Driver() = default;
  // The outbound tag the engine's selector currently uses.
  virtual std::string SelectedTag() = 0;
  virtual base::Status Start() = 0;
  virtual base::Status Stop() = 0;
};

}  // namespace tavik::gui
