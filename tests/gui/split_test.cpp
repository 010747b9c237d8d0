// Split tunnelling: saving the choice, applying it to a running connection by
// restarting its engine (drivers scripted to start or fail), the busy rule,
// and the running programs read from a process folder laid out like /proc
// and from the real one.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "base/files.h"
#include "config/settings.h"
#include "gui/app.h"
#include "gui/connect.h"
#include "gui/running_apps.h"

namespace tavik::gui {
namespace splittest {

using fixture::Install;
using fixture::ScriptedDriver;

bundle::NodeEntry entry(std::string id) {
  bundle::NodeEntry n;
  n.ID = std::move(id);
  n.Transport = "trojan";
  n.Addr = "127.0.0.1";
  n.Port = 443;
  return n;
}

config::Split excludeSites(std::vector<std::string> sites) {
  return config::Split{.Enabled = true, .Sites = std::move(sites)};
}

// Builds scripted drivers as told and keeps what it was asked for.
struct Builder {
  std::optional<std::string> buildError, startError;
  std::vector<DriverRequest> requests;
  std::vector<std::shared_ptr<ScriptedDriver>> drivers;
  base::Result<std::shared_ptr<embed::Driver>> operator()(const DriverRequest& r) {
    requests.push_back(r);
    if (buildError) return base::fail(*buildError);
    drivers.push_back(std::make_shared<ScriptedDriver>(startError));
    return std::shared_ptr<embed::Driver>(drivers.back());
  }
};

struct SplitScene {
  Install in;
  Builder builder;
  std::unique_ptr<App> app;
  std::shared_ptr<ScriptedDriver> running = std::make_shared<ScriptedDriver>();

  SplitScene() {
    auto s = fixture::completeSettings();
    s.ControlURL = "http://127.0.0.1:9";
    in.save(s);
    app = std::make_unique<App>(AppDeps{.env = &in.env,
                                        .systemProxy = &in.proxy,
                                        .buildDriver = [this](const DriverRequest& r) { return builder(r); }});
  }
  ~SplitScene() { fixture::destroy_within(std::move(app), std::chrono::seconds(30)); }

  // A connection in the local-proxy mode on node "beta", with the system
  // proxy pointing at it.
  void connect() {
    ASSERT_TRUE(running->Start());
    auto f = app->lock();
    f->cfg = config::Build(config::LoadSettings(in.env).value(), in.env).value();
    f->nodes = f->engineNodes = {entry("alpha"), entry("beta")};
    f->pinnedID = f->currentID = f->selectedID = "beta";
    f->driver = running;
    f->sysProxy = true;
    f->socks = "127.0.0.1:1080";
    (void)begin_connection(*f);
    in.proxy.socks = "127.0.0.1:1080";
  }
  config::Split stored() { return config::LoadSettings(in.env).value().Split; }
};

TEST(SetSplit, WhileDisconnectedItIsSavedAndSaysWhenItApplies) {
  struct Case {
    config::Split split;
    const char* detail;
  } cases[] = {
      {excludeSites({"a.example"}), "split tunneling will apply on connect"},
      {config::Split{.Enabled = false, .Sites = {"a.example"}}, "split tunneling off"},
  };
  for (const auto& c : cases) {
    SplitScene scene;
    State s = scene.app->SetSplit(c.split);
    EXPECT_EQ(s.Detail, c.detail);
    EXPECT_FALSE(s.Problem);
    EXPECT_FALSE(s.SplitPending);
    EXPECT_EQ(scene.stored(), c.split);
    EXPECT_EQ(scene.app->lock()->cfg.Split, c.split);
    EXPECT_TRUE(scene.builder.requests.empty());
  }
}

TEST(SetSplit, OnARunningConnectionTheEngineRestarts) {
  SplitScene scene;
  scene.connect();
  const auto split = excludeSites({"*.example", "10.0.0.0/8"});
  State s = scene.app->SetSplit(split);

  ASSERT_EQ(scene.builder.requests.size(), 1u);
  const auto& r = scene.builder.requests[0];
  EXPECT_EQ(r.cfg.Split, split);
  EXPECT_EQ(r.selectedTag, "node-1");  // the pinned node stays
  EXPECT_FALSE(r.tun);
  EXPECT_EQ(scene.running->stops, 1);
  EXPECT_EQ(scene.builder.drivers[0]->starts, 1);
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.Detail, connectedDetail(false, true, "", 2).first);
  EXPECT_FALSE(s.SplitPending);
  EXPECT_TRUE(s.SplitActive);
  EXPECT_EQ(scene.app->lock()->pinnedID, "beta");
  EXPECT_EQ(scene.in.proxy.socks, "127.0.0.1:1080");
  EXPECT_FALSE(scene.app->lock()->busy);
}

TEST(SetSplit, ChangesThatDoNotReachTheEngineAreNotShownAsApplied) {
  const auto split = excludeSites({"a.example"});
  struct Case {
    const char* name;
    std::function<void(SplitScene&)> prepare;
    bool connected;      // after the change
    bool pending;        // the saved choice is not in force on the connection
    const char* detail;  // prefix of the status line
    bool saved;
  } cases[] = {
      {"the core is busy", [](SplitScene& s) { s.app->lock()->busy = true; }, true, true, "disconnected", true},
      {"the new engine cannot be built", [](SplitScene& s) { s.builder.buildError = "config: no outbound"; }, true,
       true, "split: config: no outbound", true},
      {"the settings cannot be read",
       [](SplitScene& s) { ASSERT_TRUE(base::write_file(config::SettingsPath(s.in.env).value(), "{broken")); }, true,
       false, "split: parse ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SplitScene scene;
    scene.connect();
    c.prepare(scene);
    State s = scene.app->SetSplit(split);
    EXPECT_EQ(s.Connected, c.connected);
    EXPECT_EQ(s.SplitPending, c.pending);
    EXPECT_TRUE(s.Detail.starts_with(c.detail)) << s.Detail;
    EXPECT_EQ(scene.running->stops, 0);  // the running engine was left alone
    EXPECT_NE(scene.app->lock()->cfg.Split, split);
    if (c.saved) {
      EXPECT_EQ(scene.stored(), split);
    }
    // The next poll says the same.
    EXPECT_EQ(scene.app->Status().SplitPending, c.pending);
  }
}

// While a connect runs (busy, no engine yet) the choice is saved, the connect
// goes on with the one it read, and the answer says the saved one is not in force.
TEST(SetSplit, DuringAConnectItIsOnlySaved) {
  SplitScene scene;
  scene.app->lock()->busy = true;
  scene.app->lock()->detail = "connecting…";
  const auto split = excludeSites({"a.example"});
  State s = scene.app->SetSplit(split);
  EXPECT_TRUE(s.SplitPending);
  EXPECT_EQ(s.Detail, "connecting…");
  EXPECT_EQ(scene.stored(), split);
  EXPECT_NE(scene.app->lock()->cfg.Split, split);
  EXPECT_TRUE(scene.builder.requests.empty());
}

TEST(SetSplit, AFailedRestartEndsTheConnectionAndTakesTheSystemProxyBack) {
  SplitScene scene;
  scene.connect();
  scene.builder.startError = "listen tcp 127.0.0.1:1080: address already in use";
  State s = scene.app->SetSplit(excludeSites({"a.example"}));
  EXPECT_FALSE(s.Connected);
  EXPECT_TRUE(s.Problem);
  EXPECT_EQ(s.Detail, "split: " + startErr(base::Error("listen tcp 127.0.0.1:1080: address already in use"), false));
  EXPECT_FALSE(s.SystemProxy);
  EXPECT_FALSE(scene.in.proxy.socks.has_value());
  EXPECT_EQ(scene.running->stops, 1);
  EXPECT_EQ(scene.app->lock()->stop, std::nullopt);  // no watcher stays behind
}

// A process folder: each entry is a pid with its arguments and executable.
struct Proc {
  std::string pid, cmdline, exe;  // exe empty: the link cannot be read
};

TEST(RunningApps, NamesFromAProcessFolder) {
  ::tavik::testing::TempDir dir;
  const Proc procs[] = {
      {"1", std::string("/sbin/init\0splash\0", 18), "/usr/lib/systemd/systemd"},
      {"2", "", ""},  // a kernel thread: no arguments, no executable
      {"10", std::string("/usr/bin/firefox-esr\0", 21), "/usr/lib/firefox-esr/firefox-esr"},
      {"11", std::string("Firefox-ESR\0", 12), ""},  // same name in other letters: the first met stays
      {"12", std::string("python3\0script.py\0", 18), "/usr/bin/python3.11"},
      {"13", std::string("(sd-pam)\0", 9), ""},
      {"14", std::string("/opt/Zed Editor/zed\0", 20), ""},
      {"15", std::string("/usr/bin/old\0", 13), "/usr/bin/old (deleted)"},
      {"self", std::string("x\0", 2), ""},  // not a process number
  };
  for (const auto& p : procs) {
    const std::string d = dir.file(p.pid);
    ASSERT_TRUE(base::make_dirs(d));
    ASSERT_TRUE(base::write_file(d + "/cmdline", p.cmdline));
    if (!p.exe.empty()) {
      ASSERT_EQ(::symlink(p.exe.c_str(), (d + "/exe").c_str()), 0);
    }
  }
  auto raw = processNames(dir.path());
  ASSERT_TRUE(raw);
  auto names = distinctAppNames(*raw);
  ASSERT_TRUE(names);
  // readdir's order decides which of firefox-esr and Firefox-ESR is met first.
  ASSERT_EQ(names->size(), 5u);
  EXPECT_EQ(base::to_lower((*names)[0]), "firefox-esr");
  EXPECT_EQ((std::vector<std::string>(names->begin() + 1, names->end())),
            (std::vector<std::string>{"old", "python3.11", "systemd", "zed"}));

  EXPECT_FALSE(processNames(dir.file("missing")));
}

TEST(RunningApps, TheListRules) {
  struct Case {
    const char* name;
    std::vector<std::string> raw;
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {"first met of one name in two cases", {"/Applications/Safari", "safari"}, {{"Safari"}}},
      {"trimmed, last element, sorted without case", {"  /usr/bin/zsh ", "Bash", "/x/ant\t"}, {{"ant", "Bash", "zsh"}}},
      {"empty, dot and parenthesised left out", {"", "   ", "/usr/", ".", "(sd-pam)", "/a/."}, std::nullopt},
      {"nothing at all", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(distinctAppNames(c.raw), c.want);
  }
}

TEST(RunningApps, TheRealProcessList) {
  SplitScene scene;
  auto names = scene.app->RunningApps();
  ASSERT_TRUE(names);
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  std::string exe(self, static_cast<std::size_t>(n));
  EXPECT_NE(std::ranges::find(*names, exe.substr(exe.rfind('/') + 1)), names->end());
  // Kernel threads (kthreadd is one wherever its pid is visible) never show.
  EXPECT_EQ(std::ranges::find(*names, "kthreadd"), names->end());

  App without(AppDeps{.env = &scene.in.env, .procRoot = scene.in.dir.file("no-proc")});
  EXPECT_EQ(without.RunningApps(), std::nullopt);
}

}  // namespace splittest
}  // namespace tavik::gui
