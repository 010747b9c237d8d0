// The tavik process: logging, the App, and the shell that shows it.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/log.h"
#include "gui/app.h"
#include "gui/assets.h"
#include "gui/logs.h"
#include "gui/version.h"
#include "shell/bindings.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  using namespace tavik;
  // "--version" answers before anything starts: no log file, no App, no
  // window or local server.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("tavik %.*s\ncore %.*s\n", static_cast<int>(gui::kAppVersion.size()), gui::kAppVersion.data(),
                static_cast<int>(gui::kCoreVersion.size()), gui::kCoreVersion.data());
    return 0;
  }
  // Before any thread or child: nothing started from here on (the web view's
  // own processes included) inherits a secret.
  base::hide_secret_variables();
  const base::Env& env = base::process_env();

  // The application log first, standard error second; a closed standard error
  // never costs a record in the file. Without the file, standard error alone.
  if (int fd = gui::openAppLog(env); fd >= 0) {
    std::vector<std::unique_ptr<base::LogSink>> sinks;
    sinks.push_back(std::make_unique<base::SpacedWriter>(fd));
    sinks.push_back(std::make_unique<base::BestEffortWriter>(STDERR_FILENO));
    base::logger().set_sinks(std::move(sinks));
  }
  base::logf("tavik: starting, app %s, core %s", gui::kAppVersion, gui::kCoreVersion);

  // The connectivity-check address every tunnel check and the engine's
  // automatic group use; a test network without internet points it at its own.
  std::string checkURL(env.get("TAVIK_CHECK_URL"));
  if (!checkURL.empty()) base::logf("tavik: connectivity checks go to %s", checkURL);

  gui::App app({.checkURL = checkURL});
  shell::Bindings bindings;
  gui::bindApp(app, bindings);

  shell::Options options;
  options.title = "tavik";
  options.width = 1000;
  options.height = 820;
  options.min_width = 960;
  options.min_height = 790;
  options.assets = &gui::assets();
  options.startup = [&app](shell::Context& ctx) { app.startup(ctx); };
  options.shutdown = [&app](shell::Context& ctx) { app.shutdown(ctx); };
  options.bindings = &bindings;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--browser") options.browser_mode = true;

  (void)shell::run(options);
  return 0;
}
