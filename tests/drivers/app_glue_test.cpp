// The App's system glue: the two bound methods of the settings screen and the
// steps start-up and shut-down take (system proxy, running driver).

#include <gtest/gtest.h>

#include "fixtures.h"
#include "gui/app.h"
#include "shell/bindings.h"

namespace tavik::gui {
namespace {

// A system proxy that records what it was asked to do.
class RecordingProxy final : public sysproxy::SystemProxy {
 public:
  struct Auto final : sysproxy::AutoProxy {
    std::optional<std::string> url;
    base::Status Clear() override {
      url.reset();
      return base::ok();
    }
    std::optional<std::string> Current() override { return url; }
    base::Status Set(std::string_view u) override {
      url = std::string(u);
      return base::ok();
    }
  };
  std::optional<std::string> socks;
  std::vector<std::string> calls;
  Auto autoProxy_;

  std::optional<std::string> socksProxy() override { return socks; }
  std::optional<std::string> webProxy() override { return std::nullopt; }
  base::Status point(const sysproxy::HostPort& p) override {
    calls.push_back("point " + p.host + ":" + p.port);
    return base::ok();
  }
  base::Status turnOff(bool autoToo) override {
    calls.push_back(autoToo ? "off with auto proxy" : "off");
    socks.reset();
    // The administrator prompt refused: callers must go on regardless.
    return base::fail("User canceled. (-128)");
  }
  sysproxy::AutoProxy& autoProxy() override { return autoProxy_; }
};

class StoppingDriver final : public embed::Driver {
 public:
  explicit StoppingDriver(int* stops) : stops_(stops) {}
  std::string SelectedTag() override { return "node-0"; }
  base::Status Start() override { return base::ok(); }
  base::Status Stop() override {
    ++*stops_;
    return base::fail("stop failed");
  }

 private:
  int* stops_;
};

TEST(AppGlue, ClearSystemProxyTakesBackOurPacAndReportsCleared) {
  testing::TempDir dir;
  base::MapEnv env(std::map<std::string, std::string, std::less<>>{{"TMPDIR", dir.path()}});
  RecordingProxy proxy;
  proxy.autoProxy_.url = "http://127.0.0.1:5555/proxy.pac";
  App app({.env = &env, .systemProxy = &proxy});
  app.lock()->sysProxy = true;
  app.lock()->problem = true;
  shell::Bindings b;
  bindApp(app, b);
  auto state = b.call("ClearSystemProxy", shell::Json::array());
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["detail"], "system proxy cleared");
  EXPECT_EQ((*state)["problem"], false);
  EXPECT_EQ((*state)["system_proxy"], false);
  EXPECT_EQ(proxy.calls, std::vector<std::string>{"off with auto proxy"});

  // The person's own PAC stays.
  proxy.calls.clear();
  proxy.autoProxy_.url = "http://proxy.corp.example/wpad.dat";
  ASSERT_TRUE(b.call("ClearSystemProxy", shell::Json::array()));
  EXPECT_EQ(proxy.calls, std::vector<std::string>{"off"});
}

TEST(AppGlue, ResetSystemDNSThroughTheHelper) {
  testing::TempDir dir;
  base::MapEnv env(std::map<std::string, std::string, std::less<>>{{"TMPDIR", dir.path()}});
  RecordingProxy proxy;
  {
    SCOPED_TRACE("no helper installed");
    HelperSocket missing;
    missing.path = dir.file("none.sock");
    App app({.env = &env, .helperSocket = missing, .systemProxy = &proxy});
    auto state = app.ResetSystemDNS();
    EXPECT_EQ(state.Detail,
              "reset DNS: helper not reachable: dial unix " + missing.path + ": connect: No such file or directory");
    EXPECT_TRUE(state.Problem);
  }
  {
    SCOPED_TRACE("helper answers");
    testing::HelperProcess helper;
    App app({.env = &env, .helperSocket = helper.socket(), .systemProxy = &proxy});
    app.lock()->problem = true;
    shell::Bindings b;
    bindApp(app, b);
    auto state = b.call("ResetSystemDNS", shell::Json::array());
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["detail"], "nothing to reset: the tunnel's DNS settings end with its device");
    EXPECT_EQ((*state)["problem"], false);
  }
}

TEST(AppGlue, ShutdownClearsTheProxyItSetAndStopsTheDriver) {
  testing::TempDir dir;
  base::MapEnv env(std::map<std::string, std::string, std::less<>>{
      {"TMPDIR", dir.path()}, {"HOME", dir.file("home")}, {"XDG_CONFIG_HOME", dir.file("cfg")}});
  RecordingProxy proxy;
  App app({.env = &env, .systemProxy = &proxy});
  int stops = 0;
  app.lock()->driver = std::make_unique<StoppingDriver>(&stops);
  app.lock()->sysProxy = true;
  struct NoContext : shell::Context {
    base::Result<std::string> open_file_dialog(const shell::FileDialog&) override { return ""; }
    base::Result<std::string> save_file_dialog(const shell::FileDialog&) override { return ""; }
    void open_url(std::string_view) override {}
  } ctx;
  app.shutdown(ctx);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(app.lock()->driver, nullptr);
  EXPECT_EQ(proxy.calls, std::vector<std::string>{"off"});
}

TEST(AppGlue, StaleProxyOfOurOwnIsClearedAtStart) {
  RecordingProxy proxy;
  proxy.socks = "127.0.0.1:1080";
  base::MapEnv env;
  App app({.env = &env, .systemProxy = &proxy});
  EXPECT_EQ(getSystemProxy(app), "127.0.0.1:1080");
  EXPECT_FALSE(clearSystemProxyScript(app));  // the refusal comes back to the caller
  EXPECT_EQ(proxy.calls, std::vector<std::string>{"off"});
  EXPECT_EQ(getSystemProxy(app), std::nullopt);
}

}  // namespace
}  // namespace tavik::gui
