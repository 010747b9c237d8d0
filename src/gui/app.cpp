#include "gui/app.h"

#include <atomic>

#include "base/log.h"
#include "base/strfmt.h"
#include "gui/logs.h"
#include "gui/nodes.h"
#include "gui/pending.h"
#include "gui/version.h"
#include "gui/watcher.h"

namespace tavik::gui {
namespace {

sysproxy::SystemProxy& chooseSystemProxy(const AppDeps& deps, std::unique_ptr<sysproxy::SystemProxy>& own) {
  if (deps.systemProxy) return *deps.systemProxy;
  own = sysproxy::nativeSystemProxy(*deps.runner, *deps.env);
  return *own;
}

}  // namespace

App::App(AppDeps deps)
    : env(*deps.env),
      clock(*deps.clock),
      random(*deps.random),
      runner(*deps.runner),
      helperSocket(deps.helperSocket),
      systemProxy(chooseSystemProxy(deps, ownSystemProxy_)),
      checkURL(deps.checkURL.empty() ? std::string(engineconfig::kDefaultTestURL) : deps.checkURL),
      buildDriver_(std::move(deps.buildDriver)),
      helperInstalled_(std::move(deps.helperInstalled)),
      front_fetch_(deps.frontFetch ? std::move(deps.frontFetch)
                                   : firstcontact::FrontFetcher(firstcontact::RealityFrontFetch)),
      procRoot_(std::move(deps.procRoot)) {
  publish(fields_);
}

App::~App() {
  // Without a shutdown (the shell failed to start) the node-list task is
  // still waiting; end it before the fields it uses go away.
  {
    auto f = lock();
    f->ending = true;
    if (f->listStop) f->listStop->request_stop();
    if (f->stop) f->stop->request_stop();  // the connection watcher, if one runs
  }
  if (listTask_.joinable()) listTask_.join();
  for (;;) {
    std::vector<Background> tasks;
    {
      std::lock_guard lock(backgroundMu_);
      tasks.swap(background_);
    }
    if (tasks.empty()) break;
    tasks.clear();  // joins; a task may have queued another, hence the loop
  }
}

void App::inBackground(std::function<void()> work) {
  std::lock_guard lock(backgroundMu_);
  std::erase_if(background_, [](const Background& b) { return b.done->load(); });  // joins the finished
  auto done = std::make_shared<std::atomic<bool>>(false);
  background_.push_back({done, std::jthread([work = std::move(work), done] {
                           work();
                           done->store(true);
                         })});
}

Locked::Locked(const App& app, Fields& fields) : app_(&app), lock_(app.mu_), fields_(&fields) {}

Locked::~Locked() {
  if (lock_.owns_lock()) app_->publish(*fields_);
}

Locked App::lock() const { return Locked(*this, const_cast<Fields&>(fields_)); }

void App::start_watcher(std::stop_token stop) {
  ++watchers_;
  inBackground([this, stop] {
    monitor(*this, stop);
    --watchers_;
  });
}

std::optional<BusyGuard> BusyGuard::take(App& app, Fields& f) {
  if (f.busy) return std::nullopt;
  f.busy = true;
  return BusyGuard(app);
}

BusyGuard::~BusyGuard() {
  if (app_) app_->lock()->busy = false;
}

void adopt(Fields& f, const bundle::Bundle& b) {
  const auto ent = b.EffectiveEntitlements();
  f.nodes = b.Nodes;
  f.splitAllowed = ent.SplitEnabled;
  f.tier = ent.Tier;
  f.paidUntil = ent.PaidUntil;
  f.nodeTiers = b.NodeTiers;
}

std::stop_token begin_connection(Fields& f) {
  if (f.stop) f.stop->request_stop();
  f.stop.emplace();
  ++f.connection;
  return f.stop->get_token();
}

void end_connection(Fields& f) {
  if (f.stop) {
    f.stop->request_stop();
    f.stop.reset();
  }
  if (f.driver) {
    (void)f.driver->Stop();
    f.driver.reset();
  }
  f.engineNodes.clear();
  ++f.connection;
}

base::Result<std::shared_ptr<embed::Driver>> App::newDriver(const DriverRequest& request) {
  return buildDriver_ ? buildDriver_(request) : buildDriver(*this, request);
}

bool App::helperIsInstalled() { return helperInstalled_ ? helperInstalled_() : helperInstalled(*this); }

std::string localProxyAddress(const config::Client& cfg) {
  return base::sprintf("%s:%d", cfg.SocksListen, cfg.SocksPort);
}

bool staleProxyIsOurs(const config::Client& cfg, const std::optional<std::string>& systemProxy) {
  return systemProxy && *systemProxy == localProxyAddress(cfg);
}

void App::startup(shell::Context& context) {
  setClientVersion(kAppVersion);
  {
    auto f = lock();
    ctx = &context;
  }
  recoverStaleProxy();

  StopSignal signal;
  {
    auto f = lock();
    if (f->listStop) f->listStop->request_stop();  // a second startup must not strand the first task
    f->listStop = signal;
  }
  listTask_ = std::jthread([this, token = signal.get_token()] { listLoop(*this, token); });

  // Without complete settings the application runs without diagnostics.
  if (auto settings = config::LoadSettings(env)) {
    if (auto cfg = config::Build(*settings, env); cfg && !cfg->StateDir.empty()) startDiagnostics(*this, cfg->StateDir);
  }

  inBackground([this] { startDirect(*this); });
}

void App::recoverStaleProxy() {
  auto settings = config::LoadSettings(env);
  if (!settings) return;
  auto cfg = config::Build(*settings, env);
  if (!cfg) return;
  (void)sysproxy::clearStaleProxy(systemProxy, localProxyAddress(*cfg));
}

void App::shutdown(shell::Context&) {
  auto f = lock();
  // A connect still on its way sees this when it would publish, and stops
  // what it started instead.
  f->ending = true;
  if (f->listStop) {
    f->listStop->request_stop();
    f->listStop.reset();
  }
  if (f->sysProxy) {
    (void)clearSystemProxyScript(*this);
    f->sysProxy = false;
  }
  // The watcher ends with the connection: nothing may run on after the window.
  end_connection(*f);
  stopAlt(*f);
  stopDirect(*this, false);
}

std::string App::stateDir() const {
  if (auto settings = config::LoadSettings(env)) {
    if (auto cfg = config::Build(*settings, env)) return cfg->StateDir;
  }
  return config::ResolveStateDir(env);
}

shell::Context* App::context() const {
  auto f = lock();
  return ctx;
}

std::string App::AppVersion() const { return std::string(kAppVersion); }

std::string App::CoreVersion() const { return std::string(kCoreVersion); }

std::string App::LogPath() const { return logPath(env); }

std::string App::ReadLog() const { return readLogs(env); }

void App::ClearLog() { clearLogs(env); }

void bindApp(App& app, shell::Bindings& b) {
  b.bind("AppVersion", [&app] { return app.AppVersion(); });
  b.bind("CoreVersion", [&app] { return app.CoreVersion(); });
  b.bind("LogPath", [&app] { return app.LogPath(); });
  b.bind("ReadLog", [&app] { return app.ReadLog(); });
  b.bind("ClearLog", [&app] { app.ClearLog(); });
  b.bind("Status", [&app] { return app.Status(); });
  b.bind("ControlAddress", [&app] { return app.GetControlAddress(); });
  b.bind("Connect", [&app] { return app.Connect(); });
  b.bind("Disconnect", [&app] { return app.Disconnect(); });
  b.bind("Select", [&app](int index) { return app.Select(index); });
  b.bind("SwitchNode", [&app](int index) { return app.SwitchNode(index); });
  b.bind("ReleaseKillSwitch", [&app] { return app.ReleaseKillSwitch(); });
  b.bind("GetConnectMode", [&app] { return app.GetConnectMode(); });
  b.bind("SetConnectMode", [&app](std::string mode) { return app.SetConnectMode(std::move(mode)); });
  b.bind("ClearSystemProxy", [&app] { return app.ClearSystemProxy(); });
  b.bind("ResetSystemDNS", [&app] { return app.ResetSystemDNS(); });
  b.bind("ResetStaleDNS", [&app] { return app.ResetStaleDNS(); });
  b.bind("DeleteConfig", [&app] { return app.DeleteConfig(); });
  b.bind("GetSettings", [&app] { return config::SettingsToJSON(app.GetSettings()); });
  b.bind("SaveSettings", [&app](shell::Json settings) -> base::Result<std::string> {
    auto parsed = config::SettingsFromJSON(nlohmann::json::parse(settings.dump()));
    if (!parsed) return std::unexpected(parsed.error());
    return app.SaveSettings(*parsed);
  });
  b.bind("ImportSettings", [&app] { return app.ImportSettings(); });
  b.bind("ExportBundle", [&app] { return app.ExportBundle(); });
  b.bind("ImportBundle", [&app] { return app.ImportBundle(); });
  b.bind("ReclaimDevice", [&app] { return app.ReclaimDevice(); });
  b.bind("PortalURL", [&app] { return app.PortalURL(); });
  b.bind("OpenURL", [&app](std::string url) { app.OpenURL(url); });
  b.bind("DismissUpdate", [&app](std::string version) { app.DismissUpdate(version); });
  b.bind("SetLang", [&app](std::string language) { return app.SetLang(language); });
  b.bind("GetSplit", [&app] { return config::SettingsToJSON(config::Settings{.Split = app.GetSplit()})["split"]; });
  b.bind("SetSplit", [&app](shell::Json split) -> base::Result<State> {
    auto parsed = config::SettingsFromJSON(nlohmann::json{{"split", nlohmann::json::parse(split.dump())}});
    if (!parsed) return std::unexpected(parsed.error());
    return app.SetSplit(parsed->Split);
  });
  b.bind("RunningApps", [&app] {
    auto apps = app.RunningApps();
    return apps ? shell::Json(*apps) : shell::Json(nullptr);
  });
}

}  // namespace tavik::gui
