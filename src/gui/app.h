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
#include "firstcontact/front/front.h"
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
  // Builds engine drivers; none: buildDriver over the helper socket. Errors
  // name their step ("config: ...").
  std::function<base::Result<std::shared_ptr<embed::Driver>>(const DriverRequest&)> buildDriver;
  // Whether the privileged helper is installed; none: ask its socket.
  std::function<bool()> helperInstalled;
  // The bootstrap-node channel of first contact; none: the in-process engine's.
  firstcontact::FrontFetcher frontFetch;
  // The connectivity-check address of the tunnel checks and the engine's
  // automatic node choice: an HTTP(S) URL answering 204; empty: the default.
  std::string checkURL;
  // Where the running processes are listed.
  std::string procRoot = "/proc";
};

// A one-shot stop event: closing it (request_stop) wakes every task waiting on it.
using StopSignal = std::stop_source;

// The fields the App mutex guards. They are reachable only through App::lock(),
// so every read and write happens with the mutex held; functions that take a
// `Fields&` rely on their caller holding it.
struct Fields {
  std::shared_ptr<embed::Driver> driver;  // present exactly while connected
  // The node list the running engine was built from: its member tags
  // ("node-<i>") index this list, which can differ from `nodes` after a
  // refresh that left the engine alone.
  std::vector<bundle::NodeEntry> engineNodes;
  // Which connection is in force: changes whenever one begins or ends, so a
  // background step can tell that the connection it started on is gone.
  std::uint64_t connection = 0;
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
  // Set by shutdown: nothing new may start or be published after it.
  bool ending = false;
};

class App;
class BusyGuard;

// The new engine of a split change, built outside the App mutex.
struct SplitRestart {
  DriverRequest request;
  std::uint64_t connection = 0;
};

// The App mutex held, and the guarded fields with it. When it goes away the
// status record the pages read is published again from the fields.
class Locked {
 public:
  Locked(Locked&&) = default;
  ~Locked();
  Fields* operator->() const { return fields_; }
  Fields& operator*() const { return *fields_; }

 private:
  friend class App;
  Locked(const App& app, Fields& fields);
  const App* app_;
  std::unique_lock<std::mutex> lock_;
  Fields* fields_;
};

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
  State Status() const;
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
  config::Settings GetSettings() const;
  std::string SaveSettings(const config::Settings& settings);
  ImportResult ImportSettings();
  std::string ExportBundle();
  BundleImportResult ImportBundle();
  State ReclaimDevice();
  std::string PortalURL() const;
  void OpenURL(const std::string& url);
  void DismissUpdate(const std::string& version);
  DirectView SetLang(const std::string& language);
  config::Split GetSplit() const;
  State SetSplit(const config::Split& split);
  std::optional<std::vector<std::string>> RunningApps() const;

  // Split changes: saving the choice, then the engine restart it may need.
  std::optional<SplitRestart> takeSplit(const config::Split& split, std::optional<BusyGuard>& busy, bool& whileBusy);
  void restartForSplit(const SplitRestart& restart);

  // The stored interface language.
  std::string lang() const;
  // The shell's context, read under the App mutex; none before startup.
  shell::Context* context() const;
  // Forgets a stored service notice that the settings' signing key did not sign.
  void reanchorNotice(const config::Settings& settings);

  // The App mutex and the fields it guards.
  Locked lock() const;
  // The status record as last published, with the values that come from the
  // stored settings read now. Takes no App lock: a long step holding the
  // mutex never makes the pages wait.
  State snapshot() const;
  // Records the account events of a bundle load (nullptr: the load worked).
  // Must be called without the App mutex: it may disconnect or delete the configuration.
  void noteLoad(const firstcontact::LoadError* err);
  // Whether the kill switch is armed for the published fields.
  bool killSwitchArmed(const Fields& f) const;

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
  // The connection watcher for the connection whose stop signal is `stop`;
  // watchers_running() counts the ones that have not returned yet.
  void start_watcher(std::stop_token stop);
  int watchers_running() const { return watchers_.load(); }
  // The connection's steps that reach the engine drivers (injected or this build's).
  base::Result<std::shared_ptr<embed::Driver>> newDriver(const DriverRequest& request);
  bool helperIsInstalled();
  // The bootstrap-node channel of first contact.
  const firstcontact::FrontFetcher& front_fetch() const { return front_fetch_; }

  // Injected roots.
  const base::Env& env;
  base::Clock& clock;
  base::Random& random;
  platform::CommandRunner& runner;
  const HelperSocket helperSocket;
  sysproxy::SystemProxy& systemProxy;
  const std::string checkURL;

  // Fields still to come, each with the module that brings its type:
  //   diag      diagnostics controller          (diagnostics, after ctx)
  //   alt       Zarn Internet service           (Zarn Internet, after currentAt)
  //   direct    direct-mode record + own mutex  (Zarn Internet direct mode, last)
  shell::Context* ctx = nullptr;

 private:
  friend class Locked;
  void publish(const Fields& f) const;

  mutable std::mutex mu_;  // the App mutex: guards fields_
  Fields fields_;
  mutable std::mutex publishedMu_;
  mutable State published_;

  std::function<base::Result<std::shared_ptr<embed::Driver>>(const DriverRequest&)> buildDriver_;
  std::function<bool()> helperInstalled_;
  firstcontact::FrontFetcher front_fetch_;
  std::string procRoot_;
  std::atomic<int> watchers_ = 0;
  std::mutex backgroundMu_;
  struct Background {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread task;
  };
  std::vector<Background> background_;
  std::jthread listTask_;
};

// Holds `busy` for one long operation and clears it when it goes away.
class BusyGuard {
 public:
  // Sets `busy` and returns a guard; none when it was already set.
  static std::optional<BusyGuard> take(App& app, Fields& f);
  BusyGuard(BusyGuard&& other) noexcept : app_(std::exchange(other.app_, nullptr)) {}
  // The guard given up here, if any, is released with `other`.
  BusyGuard& operator=(BusyGuard&& other) noexcept {
    std::swap(app_, other.app_);
    return *this;
  }
  ~BusyGuard();

 private:
  explicit BusyGuard(App& app) : app_(&app) {}
  App* app_;
};

// The fields of a bundle that every adopter takes over: its nodes, the split
// permission, the tier, the paid period and the node tiers.
void adopt(Fields& f, const bundle::Bundle& b);

// A new connection is in force: any earlier watcher's stop signal is closed,
// a new one is made and the connection's identity changes. The token of the
// new stop signal.
std::stop_token begin_connection(Fields& f);
// The connection is over: its watcher is told to stop, its engine stopped and
// forgotten, and the connection's identity changes.
void end_connection(Fields& f);

// "host:port" of the local proxy of a configuration.
std::string localProxyAddress(const config::Client& cfg);
// True when the system proxy currently set is exactly our local proxy.
bool staleProxyIsOurs(const config::Client& cfg, const std::optional<std::string>& systemProxy);

// System proxy: the SOCKS proxy currently set ("host:port"), if any.
std::optional<std::string> getSystemProxy(App& app);
// System proxy: SOCKS, web and secure web proxies off on every enabled service.
base::Status clearSystemProxyScript(App& app);

// Engine drivers: whether the privileged helper answers on its socket.
bool helperInstalled(App& app);
// Engine drivers: the helper's "reset-dns"; its detail on success.
base::Result<std::string> helperResetDNS(App& app);

// Engine drivers: a driver for the request, not yet started. Errors begin with "config: ".
base::Result<std::shared_ptr<embed::Driver>> buildDriver(App& app, const DriverRequest& request);

// What the running connection was built from, copied under the App mutex so
// that the slow work (fetches, engine builds) runs without it.
struct Running {
  std::uint64_t connection = 0;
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
// The running connection; nothing when no driver runs.
std::optional<Running> runningOf(const Fields& f);
// Whether `run` is still the connection in force: nobody disconnected or
// connected anew since it was read.
bool still_running(const Fields& f, const Running& run);
// Stops the running engine, if any, and starts `next`, built from `built`, in
// its place. When `next` does not start the connection is over (no driver, no
// watcher, the system proxy taken back) and the caller words the status line.
base::Status replaceEngine(App& app, Fields& f, std::shared_ptr<embed::Driver> next,
                           const std::vector<bundle::NodeEntry>& built);

// Registers the bound methods of this file with the shell.
void bindApp(App& app, shell::Bindings& bindings);

}  // namespace tavik::gui
