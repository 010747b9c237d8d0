#pragma once
// The one record the pages render (State) and the smaller records inside it.
// The pages keep no state of their own: every answer is drawn whole.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "config/settings.h"
#include "firstcontact/firstcontact.h"

namespace tavik::gui {

// One node as the main screen lists it. Addresses travel but are never shown.
struct NodeView {
  std::string ID;         // "id"
  std::string Addr;       // "addr"
  std::string Country;    // "country"
  std::string Transport;  // "transport"
  std::string Tier;       // "tier"
  bool Current = false;   // "current"
  bool Selected = false;  // "selected"
  std::string Label;      // "label"
  friend bool operator==(const NodeView&, const NodeView&) = default;
};

// The control plane said this device was pushed out by the account's device limit.
struct Displaced {
  bool Active = false;     // "active"
  std::int64_t Limit = 0;  // "limit"
  friend bool operator==(const Displaced&, const Displaced&) = default;
};

// The About screen's control-plane line.
struct ControlAddress {
  std::string URL;         // "url"
  bool Delivered = false;  // "delivered"
  friend bool operator==(const ControlAddress&, const ControlAddress&) = default;
};

// Result of ImportSettings.
struct ImportResult {
  bool OK = false;            // "ok"
  std::string Error;          // "error", omitted when empty
  std::string Code;           // "code", omitted when empty
  config::Settings Settings;  // "settings"
  friend bool operator==(const ImportResult&, const ImportResult&) = default;
};

// Result of ImportBundle.
struct BundleImportResult {
  bool OK = false;     // "ok"
  std::string Error;   // "error", omitted when empty
  std::string Code;    // "code", omitted when empty
  std::string Detail;  // "detail", omitted when empty
  friend bool operator==(const BundleImportResult&, const BundleImportResult&) = default;
};

// The direct mode of the Zarn Internet as the pages see it. Only the members
// this build can fill are here; the rest come with the direct mode itself.
struct DirectView {
  bool Running = false;    // "running"
  bool Connected = false;  // "connected"
  friend bool operator==(const DirectView&, const DirectView&) = default;
};

struct State {
  bool Connected = false;
  std::string Socks;
  std::string Detail;
  bool Problem = false;
  bool SystemProxy = false;
  bool TunMode = false;
  bool CanApply = true;
  std::vector<NodeView> Nodes;  // null in JSON when empty
  std::int64_t ConnectedSince = 0;
  std::int64_t CurrentSince = 0;
  bool SplitAllowed = true;
  bool SplitActive = false;
  std::string Tier;
  std::int64_t PaidUntil = 0;
  bool Configured = false;
  std::string TunnelCheck;
  firstcontact::UpdateAdvice Update;
  gui::Displaced Displaced;
  bool AccountDeleted = false;
  std::string KillSwitchState = "off";
  bool KillSwitchNeedsAdmin = false;
  bool KillSwitchSocksNote = false;
  bool KillSwitchOffered = false;
  // Connected, and the stored split choice is not the one the running engine
  // was built with (it could not be applied yet).
  bool SplitPending = false;
  // Not sent: the split choice of the running engine, for SplitPending.
  config::Split RunningSplit;
  friend bool operator==(const State&, const State&) = default;
};

// JSON forms, keys in the order the pages' contract fixes.
void to_json(nlohmann::ordered_json& j, const NodeView& v);
void to_json(nlohmann::ordered_json& j, const Displaced& d);
void to_json(nlohmann::ordered_json& j, const ControlAddress& c);
void to_json(nlohmann::ordered_json& j, const State& s);
void to_json(nlohmann::ordered_json& j, const ImportResult& r);
void to_json(nlohmann::ordered_json& j, const BundleImportResult& r);
void to_json(nlohmann::ordered_json& j, const DirectView& v);

// Values the record reads from the stored settings; none of them takes a lock.
// The settings load and the client configuration builds.
bool configured(const base::Env& env);
// The stored split choice is on, allowed by the bundle and names at least one app or site.
bool splitActive(const base::Env& env, bool splitAllowed);
// The update advice for this version; all empty when the settings do not build.
firstcontact::UpdateAdvice updateAdvice(const base::Env& env);
// The control plane this installation uses; empty when the settings do not build.
ControlAddress controlAddress(const base::Env& env);

}  // namespace tavik::gui
