// The stored configuration as the pages manage it.

#include "base/files.h"
#include "config/settings.h"
#include "firstcontact/firstcontact.h"
#include "gui/app.h"

namespace tavik::gui {

State App::DeleteConfig() {
  // The notice lives in the state directory the settings name: find it before they go.
  const std::string notices = stateDir();
  disconnect(true);
  auto path = config::SettingsPath(env);
  base::Status removed = path ? base::remove_file(*path) : base::Status(std::unexpected(path.error()));
  if (!removed) {
    setStatus("delete: " + removed.error().message(), true);
    return snapshot();
  }
  firstcontact::ForgetNotice(notices);
  std::lock_guard lock(mu);
  nodes.clear();
  nodeTiers.clear();
  selectedID.clear();
  pinnedID.clear();
  currentID.clear();
  tier.clear();
  paidUntil = 0;
  splitAllowed = false;
  detail = "config deleted";
  problem = false;
  return state();
}

}  // namespace tavik::gui
