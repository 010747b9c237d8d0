// The App's lifecycle hooks, its bound methods and the state directory.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/env.h"
#include "base/files.h"
#include "config/settings.h"
#include "firstcontact/firstcontact.h"
#include "gui/app.h"
#include "gui/assets.h"
#include "gui/version.h"
#include "app_fixture.h"
#include "support/temp_dir.h"

namespace tavik::gui {
namespace {

using fixture::NoContext;

using Vars = std::map<std::string, std::string, std::less<>>;

config::Settings complete() {
  config::Settings s;
  s.ControlURL = "http://127.0.0.1:9";  // nothing listens: a start-up refresh fails at once
  s.IdentityID = "i";
  s.IdentitySecret = "s";
  s.SigningPubKey = "k";
  return s;
}

TEST(App, StartsWithTheDocumentedState) {
  base::MapEnv env;
  App app({.env = &env});
  EXPECT_EQ(app.lock()->detail, "disconnected");
  EXPECT_TRUE(app.lock()->splitAllowed);
  EXPECT_FALSE(app.lock()->problem);
  EXPECT_FALSE(app.lock()->busy);
  EXPECT_TRUE(app.lock()->socks.empty());
  EXPECT_FALSE(app.lock()->listStop.has_value());
  EXPECT_EQ(app.ctx, nullptr);
}

TEST(App, BoundMethodsThroughTheRegistry) {
  testing::TempDir dir;
  base::MapEnv env(Vars{{"TMPDIR", dir.path()}, {"XDG_RUNTIME_DIR", dir.path()}});
  ASSERT_TRUE(base::write_file(dir.file("zarn-engine.log"), "engine line\n"));
  App app({.env = &env});
  shell::Bindings b;
  bindApp(app, b);
  auto none = shell::Json::array();
  EXPECT_EQ(b.call("AppVersion", none).value(), "0.18.6");
  EXPECT_EQ(b.call("CoreVersion", none).value(), std::string(kCoreVersion));
  EXPECT_EQ(b.call("LogPath", none).value(), dir.file("zarn-engine.log"));
  EXPECT_EQ(b.call("ReadLog", none).value(), "=== engine ===\nengine line\n");
  EXPECT_EQ(b.call("ClearLog", none).value(), nullptr);
  EXPECT_EQ(b.call("ReadLog", none).value(), "");
  EXPECT_FALSE(b.call("AppVersion", shell::Json::array({1})));
}

TEST(App, StateDirFromConfigurationOrDefault) {
  struct Case {
    const char* name;
    bool settings;
    bool variable;
    std::string want;  // relative to the test folder
  } cases[] = {
      {"complete settings, variable", true, true, "state"},
      {"complete settings, no variable", true, false, "home/.zarn"},
      {"no settings, variable", false, true, "state"},
      {"no settings, no variable", false, false, "home/.zarn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    base::MapEnv env(Vars{{"HOME", dir.file("home")}, {"XDG_CONFIG_HOME", dir.file("cfg")}});
    if (c.variable) env.set("ZARN_STATE_DIR", dir.file("state"));
    if (c.settings) {
      ASSERT_TRUE(config::SaveSettings(complete(), env));
    }
    App app({.env = &env});
    EXPECT_EQ(app.stateDir(), dir.file(c.want));
    EXPECT_FALSE(base::file_exists(dir.file("home/.zarn")));
  }
}

TEST(App, StaleProxyOnlyWhenItIsExactlyOurs) {
  config::Client cfg;
  cfg.SocksListen = "127.0.0.1";
  cfg.SocksPort = 1080;
  EXPECT_EQ(localProxyAddress(cfg), "127.0.0.1:1080");
  struct Case {
    const char* name;
    std::optional<std::string> current;
    bool want;
  } cases[] = {
      {"ours", "127.0.0.1:1080", true},
      {"same port, other host", "192.168.1.5:1080", false},
      {"same host, other port", "127.0.0.1:1081", false},
      {"localhost spelled out", "localhost:1080", false},
      {"nothing set", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(staleProxyIsOurs(cfg, c.current), c.want);
  }
}

TEST(App, StartupAndShutdownWithAndWithoutSettings) {
  struct Case {
    const char* name;
    std::optional<std::string> config;  // nullopt: none
  } cases[] = {
      {"unconfigured", std::nullopt},
      {"complete", config::SettingsText(complete())},
      {"damaged", "{\"socks_port\": \"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The install id is kept for the process once loaded; forget an earlier
    // test's so that this state directory is the one prepared.
    firstcontact::processRequestValues().SetInstallID("");
    testing::TempDir dir;
    base::MapEnv env(Vars{{"HOME", dir.file("home")}, {"XDG_CONFIG_HOME", dir.file("cfg")}, {"TMPDIR", dir.path()}});
    auto configPath = dir.file("cfg/zarn/config.json");
    if (c.config) {
      ASSERT_TRUE(base::make_dirs(dir.file("cfg/zarn")));
      ASSERT_TRUE(base::write_file(configPath, *c.config));
    }
    NoContext ctx;
    fixture::MemorySystemProxy proxy;
    {
      App app({.env = &env, .systemProxy = &proxy});
      app.startup(ctx);
      EXPECT_EQ(app.ctx, &ctx);
      {
        auto f = app.lock();
        EXPECT_TRUE(f->listStop.has_value());
      }
      app.lock()->altWarnings = {"w"};
      app.shutdown(ctx);
      EXPECT_FALSE(app.lock()->listStop.has_value());
      EXPECT_TRUE(app.lock()->altWarnings.empty());
    }  // the node-list task has ended, or this would not return
    if (c.config) {
      EXPECT_EQ(base::read_file(configPath).value(), *c.config);  // reads never rewrite
    }
    // Only complete settings reach the start-up node-list refresh, which
    // prepares the installation's identifiers in the state directory.
    EXPECT_EQ(base::file_exists(dir.file("home/.zarn")), std::string_view(c.name) == "complete");
  }
}

// Without a shutdown (the shell failed to start) the App still ends the tasks
// that startup began, within a bound.
TEST(App, DestroyedWithoutShutdownEndsItsTasks) {
  testing::TempDir dir;
  base::MapEnv env(Vars{{"HOME", dir.file("home")}, {"TMPDIR", dir.path()}});
  ASSERT_TRUE(config::SaveSettings(complete(), env));
  NoContext ctx;
  fixture::MemorySystemProxy proxy;
  auto app = std::make_unique<App>(AppDeps{.env = &env, .systemProxy = &proxy});
  app->startup(ctx);
  EXPECT_TRUE(app->lock()->listStop.has_value());  // the node-list task waits for its signal
  fixture::destroy_within(std::move(app), std::chrono::seconds(30));
}

// Every method the page calls is bound. The Tavik-Internet and diagnostics
// setters are reached only after a view of their part answered (through
// `optional`), so a core without that part never sees them.
TEST(App, ThePageCallsOnlyBoundMethods) {
  base::MapEnv env;
  App app({.env = &env});
  shell::Bindings b;
  bindApp(app, b);
  const std::string page(gui::assets().at("app.js"));
  const std::set<std::string> reachedThroughAView = {"SetZarnInternet", "SetDiagnostics"};
  const std::regex called(R"re(\b(call|callWithFile|optional)\("([A-Za-z]+)")re");
  int calls = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), called); it != std::sregex_iterator(); ++it) {
    const std::string how = (*it)[1], name = (*it)[2];
    ++calls;
    if (how == "optional" || reachedThroughAView.contains(name)) continue;
    EXPECT_TRUE(b.has(name)) << how << "(\"" << name << "\") names no bound method";
  }
  EXPECT_GT(calls, 30);
}

}  // namespace
}  // namespace tavik::gui
