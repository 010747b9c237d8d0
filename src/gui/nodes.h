#pragma once
// The node list of the main screen, the person's choice of node, and moving a
// running connection to the chosen node.

#include <stop_token>
#include <string>
#include <vector>

#include "bundle/records.h"
#include "config/settings.h"
#include "engineconfig/engineconfig.h"
#include "firstcontact/firstcontact.h"

namespace tavik::gui {

class App;
struct Fields;
struct Running;

// The node-list task: one refresh, then it waits until `stop` is requested.
void listLoop(App& app, std::stop_token stop);

// Fetches a verified bundle and publishes its node list while no connection
// runs (a running connection keeps the list it was built from). Failures
// leave the list as it was.
void refreshList(App& app);
// refreshList with its own front fetcher.
void refreshList(App& app, const firstcontact::FrontFetcher& front);

// The person's choice by position in the node list: below 0 is automatic, an
// index past the end changes nothing.
void chooseNode(Fields& f, int index);

// Moves the running connection `run` to `selected` (empty: the engine's own
// choice) with its mode and configuration. The old engine keeps running when
// the new one cannot be built; when the new one fails to start the connection
// is down.
void switchTo(App& app, const std::string& selected, const Running& run);

}  // namespace tavik::gui
