#pragma once
// The one application object. Its bound methods are what the pages call; the
// shell runs startup() once before any of them and shutdown() when the window
// closes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/random.h"
#include "bundle/records.h"
#include "config/settings.h"
#include "embed/driver.h"
#include "engineconfig/engineconfig.h"
#include "firstcontact/firstcontact.h"
#include "gui/helper_client.h"
#include "gui/pending.h"
#include "gui/recovery.h"
#include "gui/state.h"
#include "gui/sysproxy/system_proxy.h"
#include "platform/command.h"
#include "shell/bindings.h"
#include "shell/shell.h"

namespace tavik::gui {

// What a driver is built from.
struct DriverRequest {
  std::vector<bundle::NodeEntry> nodes;
  std::string selectedTag;
  bool tun = false;
  bool splitAllowed = true;
  config::Client cfg;
  engineconfig::AltTLSBridge alt;
};

// What the application reaches the outside world through; tests pass their own.
struct AppDeps {
  const base::Env* env = &base::process_env();
  base::Clock* clock = &base::real_clock();
  base::Random* random = &base::crypto_random();
  platform::CommandRunner* runner = &platform::system_runner();
  // The privileged helper's socket.
  HelperSocket helperSocket;
  // The system proxy backend; null: the native one over `runner` and `env`.
  sysproxy::SystemProxy* systemProxy = nullptr;
  // Builds engine drivers; none: buildDriver over the helper socket.
  std::function<base::Result<std::shared_ptr<embed::Driver>>(const DriverRequest&)> buildDriver;
  // Whether the privileged helper is installed; none: ask its socket.
  std::function<bool()> helperInstalled;
};

// A one-shot stop event: closing it (request_stop) wakes every task waiting on it.
using StopSignal = std::stop_source;

class App {
  // Declared first: the systemProxy reference below may point into it.
  std::unique_ptr<sysproxy::SystemProxy> ownSystemProxy_;

 public:
  explicit App(AppDeps deps = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Shell hooks.
  void startup(shell::Context& ctx);
  void shutdown(shell::Context& ctx);

  // Bound methods.
  std::string AppVersion() const;
  std::string CoreVersion() const;
  std::string LogPath() const;
  std::string ReadLog() const;
  void ClearLog();
  State Status();
  ControlAddress GetControlAddress() const;  // bound as "ControlAddress"
  State Connect();
  State Disconnect();
  State Select(int index);
  State SwitchNode(int index);
  State ReleaseKillSwitch();
  std::string GetConnectMode() const;
  State SetConnectMode(std::string mode);
  State ClearSystemProxy();
  State ResetSystemDNS();
  State ResetStaleDNS();
  State DeleteConfig();

  // The status record; state() needs the App mutex held, snapshot() takes it.
  State state() const;
  State snapshot();
  // Records the account events of a bundle load (nullptr: the load worked).
  // Must be called without the App mutex: it may disconnect or delete the configuration.
  void noteLoad(const firstcontact::LoadError* err);
  // Caller holds the App mutex.
  bool killSwitchArmed() const;

  // Connect and disconnect.
  State apply();
  void freshConnect(const std::string& selected);
  void settleConnect(const std::string& localProxy, bool fromCache);
  State disconnect(bool byPerson);
  void reconnect(const std::string& selected, const std::string& reason);
  void setStatus(std::string text, bool isProblem);

  // The state directory of the effective configuration, or the default one
  // when the settings cannot be loaded or built.
  std::string stateDir() const;
  // Turns off a system proxy that an earlier run left pointing at our local proxy.
  void recoverStaleProxy();

  // Runs `work` in the background; the App waits for it when it goes away.
  void inBackground(std::function<void()> work);
  // The connection's steps that reach the engine drivers (injected or this build's).
  base::Result<std::shared_ptr<embed::Driver>> newDriver(const DriverRequest& request);
  bool helperIsInstalled();

  // Injected roots.
  const base::Env& env;
  base::Clock& clock;
  base::Random& random;
  platform::CommandRunner& runner;
  const HelperSocket helperSocket;
  sysproxy::SystemProxy& systemProxy;

  // Fields still to come, each with the module that brings its type:
  //   diag      diagnostics controller          (diagnostics, after ctx)
  //   alt       Zarn Internet service           (Zarn Internet, after currentAt)
  //   direct    direct-mode record + own mutex  (Zarn Internet direct mode, last)
  shell::Context* ctx = nullptr;
  mutable std::mutex mu;  // the App mutex: guards every field below
  std::shared_ptr<embed::Driver> driver;  // present exactly while connected
  config::Client cfg;
  std::vector<bundle::NodeEntry> nodes;
  bool splitAllowed = true;
  std::string tier;
  std::int64_t paidUntil = 0;
  std::map<std::string, std::string> nodeTiers;
  std::string socks;
  Recovery recovery;
  std::string tunnelCheck;
  std::string detail = "disconnected";
  bool problem = false;
  bool sysProxy = false;
  bool tunMode = false;
  std::string uiLang;
  bool busy = false;
  bool ksRecovering = false;
  std::string selectedID;
  std::string pinnedID;
  std::string currentID;
  std::chrono::system_clock::time_point connectedAt{};
  std::chrono::system_clock::time_point currentAt{};
  engineconfig::AltTLSBridge altOpts;
  std::vector<std::string> altWarnings;
  std::int64_t zoneListVer = 0;
  gui::Displaced displaced;
  bool accountDeleted = false;
  std::optional<StopSignal> stop;
  std::optional<StopSignal> listStop;

 private:
  std::function<base::Result<std::shared_ptr<embed::Driver>>(const DriverRequest&)> buildDriver_;
  std::function<bool()> helperInstalled_;
  std::mutex backgroundMu_;
  struct Background {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread task;
  };
  std::vector<Background> background_;
  std::jthread listTask_;
};

// "host:port" of the local proxy of a configuration.
std::string localProxyAddress(const config::Client& cfg);
// True when the system proxy currently set is exactly our local proxy.
bool staleProxyIsOurs(const config::Client& cfg, const std::optional<std::string>& systemProxy);

// System proxy: the SOCKS proxy currently set ("host:port"), if any.
std::optional<std::string> getSystemProxy(App& app);
// System proxy: SOCKS, web and secure web proxies off on every enabled service.
base::Status clearSystemProxyScript(App& app);
// Engine driver: stops the running driver, if any (error ignored), and forgets
// it. The caller holds the App mutex.
void stopDriver(App& app);

// Engine drivers: whether the privileged helper answers on its socket.
bool helperInstalled(App& app);
// Engine drivers: the helper's "reset-dns"; its detail on success.
base::Result<std::string> helperResetDNS(App& app);

// Engine drivers: a driver for the request, not yet started. Errors begin with "config: ".
base::Result<std::shared_ptr<embed::Driver>> buildDriver(App& app, const DriverRequest& request);

// What the running connection was built from, copied under the App mutex so
// that the slow work (fetches, engine builds) runs without it.
struct Running {
  config::Client cfg;
  std::vector<bundle::NodeEntry> nodes;
  std::string pinned, current, socks;
  bool tun = false;
  bool split = true;
  engineconfig::AltTLSBridge alt;
  // A driver for `list` pinned to node `id` (empty or unlisted: automatic),
  // in the running mode and with the running configuration.
  DriverRequest request(const std::vector<bundle::NodeEntry>& list, const std::string& id, bool splitAllowed) const;
};
// The running connection; nothing when no driver runs. Caller holds the App mutex.
std::optional<Running> runningOf(const App& app);
// Stops the running engine, if any, and starts `next` in its place. When
// `next` does not start the connection is down (no driver, the system proxy
// taken back) and the caller words the status line. Caller holds the App mutex.
base::Status replaceEngine(App& app, std::shared_ptr<embed::Driver> next);

// Registers the bound methods of this file with the shell.
void bindApp(App& app, shell::Bindings& bindings);

}  // namespace tavik::gui
