#include "gui/recovery.h"

namespace tavik::gui {

bool Recovery::Observed(bool ok, time_point now) {
  if (ok) {
    failures = 0;
    return false;
  }
  ++failures;
  if (failures < kFailuresToRecover) return false;
  if (lastAttempt != time_point{} && now - lastAttempt < kRecoverySpacing) return false;
  failures = 0;
  lastAttempt = now;
  return true;
}

bool Recovery::MayLeaveTunnel(time_point now) const {
  return lastFallback == time_point{} || now - lastFallback >= kFallbackSpacing;
}

}  // namespace tavik::gui
