#include "gui/state.h"

#include <chrono>

#include "gui/app.h"
#include "gui/driver.h"
#include "gui/pending.h"
#include "gui/version.h"
#include "nodelabel/nodelabel.h"

namespace tavik::gui {
namespace {

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

base::Result<config::Client> loadClient(const base::Env& env) {
  auto settings = config::LoadSettings(env);
  if (!settings) return std::unexpected(settings.error());
  return config::Build(*settings, env);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const NodeView& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.ID;
  j["addr"] = v.Addr;
  j["country"] = v.Country;
  j["transport"] = v.Transport;
  j["tier"] = v.Tier;
  j["current"] = v.Current;
  j["selected"] = v.Selected;
  j["label"] = v.Label;
}

void to_json(nlohmann::ordered_json& j, const Displaced& d) {
  j = nlohmann::ordered_json::object();
  j["active"] = d.Active;
  j["limit"] = d.Limit;
}

void to_json(nlohmann::ordered_json& j, const ControlAddress& c) {
  j = nlohmann::ordered_json::object();
  j["url"] = c.URL;
  j["delivered"] = c.Delivered;
}

void to_json(nlohmann::ordered_json& j, const ImportResult& r) {
  j = nlohmann::ordered_json::object();
  j["ok"] = r.OK;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!r.Code.empty()) j["code"] = r.Code;
  j["settings"] = config::SettingsToJSON(r.Settings);
}

void to_json(nlohmann::ordered_json& j, const BundleImportResult& r) {
  j = nlohmann::ordered_json::object();
  j["ok"] = r.OK;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!r.Code.empty()) j["code"] = r.Code;
  if (!r.Detail.empty()) j["detail"] = r.Detail;
}

void to_json(nlohmann::ordered_json& j, const DirectView& v) {
  j = nlohmann::ordered_json::object();
  j["running"] = v.Running;
  j["connected"] = v.Connected;
}

void to_json(nlohmann::ordered_json& j, const State& s) {
  j = nlohmann::ordered_json::object();
  j["connected"] = s.Connected;
  j["socks"] = s.Socks;
  j["detail"] = s.Detail;
  j["problem"] = s.Problem;
  j["system_proxy"] = s.SystemProxy;
  j["tun_mode"] = s.TunMode;
  j["can_apply"] = s.CanApply;
  if (s.Nodes.empty()) {
    j["nodes"] = nullptr;
  } else {
    auto& nodes = j["nodes"] = nlohmann::ordered_json::array();
    for (const auto& n : s.Nodes) nodes.push_back(n);
  }
  j["connected_since"] = s.ConnectedSince;
  j["current_since"] = s.CurrentSince;
  j["split_allowed"] = s.SplitAllowed;
  j["split_active"] = s.SplitActive;
  j["tier"] = s.Tier;
  j["paid_until"] = s.PaidUntil;
  j["configured"] = s.Configured;
  j["tunnel_check"] = s.TunnelCheck;
  j["update"] =
      nlohmann::ordered_json{{"level", s.Update.Level}, {"target", s.Update.Target}, {"reason", s.Update.Reason}};
  j["displaced"] = s.Displaced;
  j["accountDeleted"] = s.AccountDeleted;
  j["kill_switch_state"] = s.KillSwitchState;
  j["kill_switch_needs_admin"] = s.KillSwitchNeedsAdmin;
  j["kill_switch_socks_note"] = s.KillSwitchSocksNote;
  j["kill_switch_offered"] = s.KillSwitchOffered;
  j["split_pending"] = s.SplitPending;
}

namespace {

bool splitOn(const config::Split& split, bool splitAllowed) {
  return splitAllowed && split.Enabled && (!split.Apps.empty() || !split.Sites.empty());
}

firstcontact::UpdateAdvice adviceFor(const config::Client& cfg) {
  return firstcontact::UpdateAdviceFor(cfg.StateDir, std::string(kAppVersion), firstcontact::KeysOf(cfg));
}

}  // namespace

bool configured(const base::Env& env) { return loadClient(env).has_value(); }

bool splitActive(const base::Env& env, bool splitAllowed) {
  auto settings = config::LoadSettings(env);
  return settings && splitOn(settings->Split, splitAllowed);
}

firstcontact::UpdateAdvice updateAdvice(const base::Env& env) {
  auto cfg = loadClient(env);
  if (!cfg) return {};
  return adviceFor(*cfg);
}

ControlAddress controlAddress(const base::Env& env) {
  auto cfg = loadClient(env);
  if (!cfg) return {};
  auto effective = firstcontact::EffectiveControlURL(cfg->StateDir, cfg->ControlURL, firstcontact::KeysOf(*cfg));
  return {effective.URL, effective.Delivered};
}

bool App::killSwitchArmed(const Fields& f) const {
  return f.driver && f.tunMode && kKillSwitchOffered && f.cfg.KillSwitch && !splitActive(env, f.splitAllowed);
}

namespace {

// The part of the record that the fields alone give; the settings-derived
// values are filled in by the reader.
State fieldState(const Fields& f) {
  State s;
  const bool connected = f.driver != nullptr;
  s.Connected = connected;
  s.Socks = f.socks;
  s.Detail = f.detail;
  s.Problem = f.problem;
  s.SystemProxy = f.sysProxy;
  s.TunMode = f.tunMode;
  s.SplitAllowed = f.splitAllowed;
  s.Tier = f.tier;
  s.PaidUntil = f.paidUntil;
  s.TunnelCheck = f.tunnelCheck;
  s.Displaced = f.displaced;
  s.AccountDeleted = f.accountDeleted;
  s.KillSwitchOffered = kKillSwitchOffered;
  // Whether the kill switch could be armed; the split choice decides below.
  s.KillSwitchState = connected && f.tunMode && kKillSwitchOffered && f.cfg.KillSwitch ? "armed" : "off";
  s.KillSwitchNeedsAdmin = false;
  s.KillSwitchSocksNote = false;

  s.Nodes.reserve(f.nodes.size());
  for (const auto& n : f.nodes) {
    auto tierOf = f.nodeTiers.find(n.ID);
    std::string nodeTier = tierOf == f.nodeTiers.end() ? "" : tierOf->second;
    s.Nodes.push_back({.ID = n.ID,
                       .Addr = n.Addr,
                       .Country = n.Country,
                       .Transport = n.Transport,
                       .Tier = nodeTier,
                       .Current = connected && n.ID == f.currentID,
                       .Selected = n.ID == f.selectedID,
                       .Label = nodelabel::Label(n.ID, n.Country, nodeTier)});
  }

  if (connected) {
    s.RunningSplit = f.cfg.Split;
    s.ConnectedSince = unixSeconds(f.connectedAt);
    s.CurrentSince = unixSeconds(f.currentAt);
    s.CanApply = !f.selectedID.empty() && f.selectedID != f.pinnedID;
  } else {
    s.CanApply = true;
  }
  return s;
}

}  // namespace

void App::publish(const Fields& f) const {
  auto s = fieldState(f);
  std::lock_guard lock(publishedMu_);
  published_ = std::move(s);
}

State App::snapshot() const {
  State s;
  {
    std::lock_guard lock(publishedMu_);
    s = published_;
  }
  // One read of the settings serves the values that depend on them: the
  // pages poll every second, and parsing the file three times was most of a
  // Status call's cost.
  auto settings = config::LoadSettings(env);
  auto client = settings ? config::Build(*settings, env) : std::unexpected(settings.error());
  s.SplitActive = settings && splitOn(settings->Split, s.SplitAllowed);
  s.SplitPending = s.Connected && settings && settings->Split != s.RunningSplit;
  s.Configured = client.has_value();
  s.Update = client ? adviceFor(*client) : firstcontact::UpdateAdvice{};
  if (s.KillSwitchState == "armed" && s.SplitActive) s.KillSwitchState = "off";
  return s;
}

State App::Status() const { return snapshot(); }

ControlAddress App::GetControlAddress() const { return controlAddress(env); }

void App::noteLoad(const firstcontact::LoadError* err) {
  bool newlyDisplaced = false;
  bool newlyDeleted = false;
  {
    auto f = lock();
    if (!err) {
      f->displaced = {};
    } else if (err->is(firstcontact::kDeleted)) {
      newlyDeleted = !f->accountDeleted;
      f->accountDeleted = true;
    } else if (err->is(firstcontact::kDisplaced)) {
      newlyDisplaced = !f->displaced.Active;
      f->displaced = {.Active = true, .Limit = err->Limit};
    }
  }
  if (newlyDisplaced) disconnect(false);
  if (newlyDeleted) DeleteConfig();
}

}  // namespace tavik::gui
