#pragma once
// What the App tests share: a folder with its own home, configuration and
// state, complete settings, an engine driver and a system proxy that live in
// memory and remember what was done to them.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "config/settings.h"
#include "gui/app.h"
#include "embed/driver.h"
#include "gui/sysproxy/system_proxy.h"
#include "support/temp_dir.h"

namespace tavik::gui::fixture {

// A page context whose dialogs are always cancelled and that opens nothing.
class NoContext : public shell::Context {
 public:
  base::Result<std::string> open_file_dialog(const shell::FileDialog&) override { return ""; }
  base::Result<std::string> save_file_dialog(const shell::FileDialog&) override { return ""; }
  void open_url(std::string_view) override {}
};

// A page context whose dialogs answer what the test chose (a path, "" for
// cancelled, or an error) and that remembers every dialog shown and URL opened.
class DialogContext : public shell::Context {
 public:
  base::Result<std::string> open_file_dialog(const shell::FileDialog& d) override { return answer(d); }
  base::Result<std::string> save_file_dialog(const shell::FileDialog& d) override { return answer(d); }
  void open_url(std::string_view url) override {
    std::lock_guard lock(mu);
    opened.emplace_back(url);
  }

  std::mutex mu;
  base::Result<std::string> choice = std::string();
  std::vector<shell::FileDialog> shown;
  std::vector<std::string> opened;

 private:
  base::Result<std::string> answer(const shell::FileDialog& d) {
    std::lock_guard lock(mu);
    shown.push_back(d);
    return choice;
  }
};

using Vars = std::map<std::string, std::string, std::less<>>;

inline config::Settings completeSettings() {
  config::Settings s;
  s.ControlURL = "https://cp.example";
  s.IdentityID = "ident-1";
  s.IdentitySecret = "s";
  s.SigningPubKey = "k";
  return s;
}

// The system proxy settings of a machine, kept in memory.
class MemorySystemProxy final : public sysproxy::SystemProxy {
 public:
  class Auto final : public sysproxy::AutoProxy {
   public:
    base::Status Clear() override {
      url.reset();
      return base::ok();
    }
    std::optional<std::string> Current() override { return url; }
    base::Status Set(std::string_view u) override {
      url = std::string(u);
      return base::ok();
    }
    std::optional<std::string> url;
  };

  std::optional<std::string> socksProxy() override {
    std::lock_guard lock(mu);
    return socks;
  }
  std::optional<std::string> webProxy() override { return std::nullopt; }
  base::Status point(const sysproxy::HostPort& proxy) override {
    std::lock_guard lock(mu);
    ++points;
    if (refuse) return base::fail("User canceled. (-128)");
    socks = proxy.host + ":" + proxy.port;
    return base::ok();
  }
  base::Status turnOff(bool) override {
    std::lock_guard lock(mu);
    ++turnOffs;
    socks.reset();
    return base::ok();
  }
  sysproxy::AutoProxy& autoProxy() override { return auto_; }

  std::mutex mu;
  std::optional<std::string> socks;
  bool refuse = false;  // the person refuses the administrator prompt
  int points = 0;
  int turnOffs = 0;

 private:
  Auto auto_;
};

// An engine driver that starts or fails as told and counts its calls.
class ScriptedDriver final : public embed::Driver {
 public:
  explicit ScriptedDriver(std::optional<std::string> startError = std::nullopt) : startError_(std::move(startError)) {}
  std::string SelectedTag() override { return "auto"; }
  base::Status Start() override {
    ++starts;
    if (startError_) return base::fail(*startError_);
    running = true;
    return base::ok();
  }
  base::Status Stop() override {
    ++stops;
    running = false;
    return base::ok();
  }
  std::atomic<int> starts = 0;
  std::atomic<int> stops = 0;
  std::atomic<bool> running = false;

 private:
  std::optional<std::string> startError_;
};

// A scratch installation: HOME, XDG_CONFIG_HOME, TMPDIR and ZARN_STATE_DIR in one folder.
struct Install {
  ::tavik::testing::TempDir dir;
  base::MapEnv env;
  MemorySystemProxy proxy;
  std::string checkURL;  // the connectivity check the App is given; empty: the default

  Install()
      : env(Vars{{"HOME", dir.file("home")},
                 {"XDG_CONFIG_HOME", dir.file("cfg")},
                 {"TMPDIR", dir.path()},
                 {"ZARN_STATE_DIR", dir.file("state")}}) {}

  void save(const config::Settings& s) { ASSERT_TRUE(config::SaveSettings(s, env)); }
  std::string stateDir() const { return dir.file("state"); }
};

// Waits until `holds` is true, checking every few milliseconds, for at most
// `limit`; whether it came true.
template <class Pred>
bool eventually(Pred holds, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Destroys `app` on a thread of its own and waits at most `limit` for it. An
// App whose tasks never end would hang its destructor: that fails the test
// and ends the process, since a hung thread cannot be joined.
inline void destroy_within(std::unique_ptr<App> app, std::chrono::seconds limit) {
  std::promise<void> ended;
  auto done = ended.get_future();
  std::thread([app = std::move(app), ended = std::move(ended)]() mutable {
    app.reset();
    ended.set_value();
  }).detach();
  if (done.wait_for(limit) == std::future_status::ready) return;
  std::fprintf(stderr, "the App did not end within %llds: a task of it still runs\n",
               static_cast<long long>(limit.count()));
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace tavik::gui::fixture
