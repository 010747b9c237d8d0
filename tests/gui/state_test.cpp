// The status record: its JSON contract, how each value follows the App's
// fields and the stored settings, and the account events of bundle loads.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_fixture.h"
#include "firstcontact/firstcontact.h"
#include "gui/app.h"
#include "gui/state.h"

namespace tavik::gui {
namespace {

using fixture::completeSettings;
using fixture::Install;
using fixture::ScriptedDriver;

bundle::NodeEntry node_in(std::string id, std::string country, std::string transport = "trojan") {
  bundle::NodeEntry n;
  n.ID = std::move(id);
  n.Country = std::move(country);
  n.Transport = std::move(transport);
  n.Addr = n.ID + ".example";
  return n;
}

std::vector<std::string> keysOf(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST(State, JsonKeysInContractOrderAndNullNodesBeforeAnyBundle) {
  Install in;
  App app({.env = &in.env, .systemProxy = &in.proxy});
  shell::Bindings b;
  bindApp(app, b);
  auto j = b.call("Status", shell::Json::array()).value();
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"connected",
                                                 "socks",
                                                 "detail",
                                                 "problem",
                                                 "system_proxy",
                                                 "tun_mode",
                                                 "can_apply",
                                                 "nodes",
                                                 "connected_since",
                                                 "current_since",
                                                 "split_allowed",
                                                 "split_active",
                                                 "tier",
                                                 "paid_until",
                                                 "configured",
                                                 "tunnel_check",
                                                 "update",
                                                 "displaced",
                                                 "accountDeleted",
                                                 "kill_switch_state",
                                                 "kill_switch_needs_admin",
                                                 "kill_switch_socks_note",
                                                 "kill_switch_offered",
                                                 "split_pending"}));
  EXPECT_TRUE(j["nodes"].is_null());
  EXPECT_EQ(j["connected"], false);
  EXPECT_EQ(j["can_apply"], true);
  EXPECT_EQ(j["detail"], "disconnected");
  EXPECT_EQ(j["configured"], false);
  EXPECT_EQ(j["kill_switch_state"], "off");
  EXPECT_EQ(keysOf(j["update"]), (std::vector<std::string>{"level", "target", "reason"}));
  EXPECT_EQ(j["displaced"].dump(), R"({"active":false,"limit":0})");

  app.lock()->nodes = {node_in("alpha", "de")};
  app.lock()->nodeTiers = {{"alpha", "paid"}};
  app.lock()->selectedID = "alpha";
  auto withNodes = b.call("Status", shell::Json::array()).value();
  EXPECT_EQ(withNodes["nodes"].dump(),
            R"([{"id":"alpha","addr":"alpha.example","country":"de","transport":"trojan","tier":"paid",)"
            R"("current":false,"selected":true,"label":"DE · PAID · alpha"}])");
}

TEST(State, CanApplyAndNodeMarksFollowTheConnection) {
  struct Case {
    const char* name;
    bool connected;
    std::string selected, pinned, current;
    bool wantCanApply;
    std::vector<bool> wantCurrent, wantSelected;  // per node alpha, beta
  } cases[] = {
      {"disconnected, nothing chosen", false, "", "", "", true, {false, false}, {false, false}},
      {"disconnected, beta chosen", false, "beta", "", "alpha", true, {false, false}, {false, true}},
      {"connected automatically, nothing chosen", true, "", "", "alpha", false, {true, false}, {false, false}},
      {"connected on alpha, alpha chosen", true, "alpha", "alpha", "alpha", false, {true, false}, {true, false}},
      {"connected on alpha, beta chosen", true, "beta", "alpha", "alpha", true, {true, false}, {false, true}},
      {"connected automatically, alpha chosen", true, "alpha", "", "beta", true, {false, true}, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install in;
    App app({.env = &in.env, .systemProxy = &in.proxy});
    app.lock()->nodes = {node_in("alpha", "de"), node_in("beta", "")};
    if (c.connected) app.lock()->driver = std::make_shared<ScriptedDriver>();
    app.lock()->selectedID = c.selected;
    app.lock()->pinnedID = c.pinned;
    app.lock()->currentID = c.current;
    app.lock()->connectedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
    app.lock()->currentAt = std::chrono::system_clock::time_point(std::chrono::seconds(2000));
    auto s = app.snapshot();
    EXPECT_EQ(s.Connected, c.connected);
    EXPECT_EQ(s.CanApply, c.wantCanApply);
    ASSERT_EQ(s.Nodes.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(s.Nodes[i].Current, c.wantCurrent[i]) << i;
      EXPECT_EQ(s.Nodes[i].Selected, c.wantSelected[i]) << i;
    }
    EXPECT_EQ(s.Nodes[1].Label, "— · beta");
    EXPECT_EQ(s.ConnectedSince, c.connected ? 1000 : 0);
    EXPECT_EQ(s.CurrentSince, c.connected ? 2000 : 0);
  }
}

TEST(State, SettingsDerivedValues) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // config.json text; none: no file
    bool splitAllowed;
    bool wantConfigured, wantSplitActive;
  };
  auto withSplit = [](bool enabled, std::vector<std::string> apps, std::vector<std::string> sites) {
    auto s = completeSettings();
    s.Split.Enabled = enabled;
    s.Split.Apps = std::move(apps);
    s.Split.Sites = std::move(sites);
    return config::SettingsText(s);
  };
  const Case cases[] = {
      {"no settings file", std::nullopt, true, false, false},
      {"damaged file", "{\"socks_port\": \"x\"", true, false, false},
      {"incomplete settings", "{\"control_url\": \"https://cp.example\"}", true, false, false},
      {"complete, split off", withSplit(false, {"Safari"}, {}), true, true, false},
      {"split on, both lists empty", withSplit(true, {}, {}), true, true, false},
      {"split on with one app", withSplit(true, {"Safari"}, {}), true, true, true},
      {"split on with one site", withSplit(true, {}, {"example.org"}), true, true, true},
      {"split on with one site, bundle disallows", withSplit(true, {}, {"example.org"}), false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install in;
    if (c.file) {
      ASSERT_TRUE(base::make_dirs(in.dir.file("cfg/zarn")));
      ASSERT_TRUE(base::write_file(in.dir.file("cfg/zarn/config.json"), *c.file));
    }
    App app({.env = &in.env, .systemProxy = &in.proxy});
    app.lock()->splitAllowed = c.splitAllowed;
    auto s = app.snapshot();
    EXPECT_EQ(s.Configured, c.wantConfigured);
    EXPECT_EQ(s.SplitActive, c.wantSplitActive);
    EXPECT_EQ(s.SplitAllowed, c.splitAllowed);
    EXPECT_EQ(s.Update, firstcontact::UpdateAdvice{});  // no notice stored
  }
}

TEST(State, KillSwitchNeverArmedOnThisPlatform) {
  Install in;
  auto settings = completeSettings();
  settings.KillSwitch = true;
  in.save(settings);
  App app({.env = &in.env, .systemProxy = &in.proxy});
  app.lock()->driver = std::make_shared<ScriptedDriver>();
  app.lock()->tunMode = true;
  app.lock()->cfg.KillSwitch = true;
  auto s = app.snapshot();
  EXPECT_EQ(s.KillSwitchState, "off");
  EXPECT_FALSE(s.KillSwitchOffered);
  EXPECT_FALSE(s.KillSwitchNeedsAdmin);
  EXPECT_FALSE(s.KillSwitchSocksNote);
}

TEST(State, ControlAddressFromTheConfiguration) {
  Install unconfigured;
  App bare({.env = &unconfigured.env, .systemProxy = &unconfigured.proxy});
  EXPECT_EQ(bare.GetControlAddress(), ControlAddress{});

  Install in;
  in.save(completeSettings());
  App app({.env = &in.env, .systemProxy = &in.proxy});
  shell::Bindings b;
  bindApp(app, b);
  EXPECT_EQ(b.call("ControlAddress", shell::Json::array()).value().dump(),
            R"({"url":"https://cp.example","delivered":false})");
}

TEST(NoteLoad, AccountEvents) {
  Install in;
  in.save(completeSettings());
  App app({.env = &in.env, .systemProxy = &in.proxy});
  auto drv = std::make_shared<ScriptedDriver>();
  app.lock()->driver = drv;
  app.lock()->detail = "connected — 1 node(s) · full tunnel";

  // A displacement ends the connection once; the same notice again does nothing more.
  auto displaced = firstcontact::DisplacedError("{}", 3);
  app.noteLoad(&displaced);
  EXPECT_EQ(app.snapshot().Displaced, (Displaced{.Active = true, .Limit = 3}));
  EXPECT_EQ(drv->stops, 1);
  EXPECT_EQ(app.lock()->driver, nullptr);
  EXPECT_EQ(app.lock()->detail, "disconnected");
  auto again = std::make_shared<ScriptedDriver>();
  app.lock()->driver = again;
  app.noteLoad(&displaced);
  EXPECT_EQ(again->stops, 0);

  // Other errors change nothing; a good load clears the displacement only.
  firstcontact::LoadError plain(base::Error("dial tcp: refused"));
  app.noteLoad(&plain);
  EXPECT_TRUE(app.snapshot().Displaced.Active);
  // A deletion removes the configuration once and ends the connection.
  auto deleted = firstcontact::DeletedError("{}");
  app.noteLoad(&deleted);
  EXPECT_TRUE(app.snapshot().AccountDeleted);
  EXPECT_EQ(again->stops, 1);
  EXPECT_EQ(app.lock()->detail, "config deleted");
  EXPECT_FALSE(base::file_exists(*config::SettingsPath(in.env)));
  in.save(completeSettings());
  app.noteLoad(&deleted);
  EXPECT_TRUE(base::file_exists(*config::SettingsPath(in.env)));
  app.noteLoad(nullptr);
  auto s = app.snapshot();
  EXPECT_EQ(s.Displaced, Displaced{});
  EXPECT_TRUE(s.AccountDeleted);

  // A wrapped account event still counts.
  firstcontact::LoadError wrapped(displaced.Err.wrap("fetch"));
  wrapped.Limit = 5;
  app.noteLoad(&wrapped);
  EXPECT_EQ(app.snapshot().Displaced, (Displaced{.Active = true, .Limit = 5}));
}

// Deleting the configuration: the connection ends, config.json and the stored
// notice go, the bundle's fields are cleared; the state directory stays.
TEST(DeleteConfig, RemovesTheConfigurationAndClearsTheAccountFields) {
  Install in;
  in.save(completeSettings());
  App app({.env = &in.env, .systemProxy = &in.proxy});
  auto drv = std::make_shared<ScriptedDriver>();
  {
    auto f = app.lock();
    f->driver = drv;
    f->nodes = {bundle::NodeEntry{.ID = "n1", .Transport = "trojan", .Addr = "127.0.0.1", .Port = 1}};
    f->nodeTiers = {{"n1", "paid"}};
    f->selectedID = f->pinnedID = f->currentID = "n1";
    f->tier = "paid";
    f->paidUntil = 42;
    f->splitAllowed = true;
  }
  const std::string notice = in.stateDir() + "/" + firstcontact::kNoticeFile;
  ASSERT_TRUE(base::make_dirs(in.stateDir()));
  ASSERT_TRUE(base::write_file(notice, "{}"));

  State s = app.DeleteConfig();
  EXPECT_EQ(drv->stops, 1);
  EXPECT_FALSE(s.Connected);
  EXPECT_EQ(s.Detail, "config deleted");
  EXPECT_FALSE(s.Problem);
  EXPECT_TRUE(s.Nodes.empty());
  EXPECT_FALSE(s.SplitAllowed);
  EXPECT_FALSE(base::file_exists(*config::SettingsPath(in.env)));
  EXPECT_FALSE(base::file_exists(notice));
  EXPECT_TRUE(base::file_exists(in.stateDir()));
  {
    auto f = app.lock();
    EXPECT_EQ(f->tier, "");
    EXPECT_EQ(f->paidUntil, 0);
    EXPECT_TRUE(f->nodeTiers.empty());
    EXPECT_EQ(f->selectedID + f->pinnedID + f->currentID, "");
  }
  // Without a configuration file it still reports the deletion.
  EXPECT_EQ(app.DeleteConfig().Detail, "config deleted");
}

}  // namespace
}  // namespace tavik::gui
