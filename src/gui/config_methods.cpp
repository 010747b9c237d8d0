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
  {
    auto f = lock();
    f->nodes.clear();
    f->nodeTiers.clear();
    f->selectedID.clear();
    f->pinnedID.clear();
    f->currentID.clear();
    f->tier.clear();
    f->paidUntil = 0;
    f->splitAllowed = false;
    f->detail = "config deleted";
    f->problem = false;
  }
  return snapshot();
}

}  // namespace tavik::gui
