#include "shell/shell.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include "base/env.h"
#include "base/log.h"
#include "shell/browser_server.h"
#include "shell/file_exchange.h"
#include "shell/window.h"

namespace tavik::shell {
namespace {

// Browser mode has no native parts: the dialogs go through the files the page
// hands over and takes back, and a URL to open is printed for the person to open.
class BrowserContext : public Context {
 public:
  explicit BrowserContext(FileExchange& files) : files_(files) {}
  base::Result<std::string> open_file_dialog(const FileDialog&) override { return files_.open(); }
  base::Result<std::string> save_file_dialog(const FileDialog& dialog) override {
    return files_.save(dialog.default_name);
  }
  void open_url(std::string_view url) override {
    std::string line = "tavik: open " + std::string(url) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  FileExchange& files_;
};

// The folder for browser mode's files: private to the person where the
// desktop offers one.
std::string exchange_parent(const base::Env& env) {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    if (auto dir = env.get(name); !dir.empty()) return std::string(dir);
  }
  return "/tmp";  // mkdtemp's folder is 0700 and unguessable
}

int run_browser(const Options& options) {
  // SIGINT and SIGTERM are taken by this thread alone (sigwait below); every
  // thread started from here on inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto token = new_token();
  if (!token) {
    base::logf("tavik: browser mode: %v", token.error());
    return 1;
  }
  FileExchange files(exchange_parent(base::process_env()));
  BrowserContext context(files);
  if (options.startup) options.startup(context);
  BrowserServer server(*options.bindings, *options.assets, std::move(*token), &files);
  if (auto st = server.start(); !st) {
    base::logf("tavik: browser mode: %v", st.error());
    if (options.shutdown) options.shutdown(context);
    return 1;
  }
  // The token goes to standard output only, never to the log.
  std::string line = "tavik: open " + server.url() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {}
  base::logf("tavik: browser mode: stopping on signal %d", signal_number);
  server.stop();
  if (options.shutdown) options.shutdown(context);
  return 0;
}

}  // namespace

int run(const Options& options) {
  static const std::map<std::string, std::string_view> kNoAssets;
  static const Bindings kNoBindings;
  Options effective = options;
  if (!effective.assets) effective.assets = &kNoAssets;
  if (!effective.bindings) effective.bindings = &kNoBindings;

  const auto& env = base::process_env();
  bool has_display = !env.get("DISPLAY").empty() || !env.get("WAYLAND_DISPLAY").empty();
  if (!effective.browser_mode && has_display) {
    auto status = run_window(effective);
    if (status) return *status;
    base::logf("tavik: no window (%v), using browser mode", status.error());
  }
  return run_browser(effective);
}

}  // namespace tavik::shell
