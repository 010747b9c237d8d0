// A stand-in application for the shell's browser and window tests: the bound
// methods the first pages use, with fixed answers, run through shell::run.
//   shell_testhost [--browser]
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "gui/assets.h"
#include "shell/bindings.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  using namespace tavik;
  std::mutex mu;
  std::string log = "2026/12/15 11:30:00 tavik: starting, app 0.18.6, core test-engine 1.0\n";

  shell::Bindings bindings;
  bindings.bind("AppVersion", [] { return std::string("0.18.6"); });
  bindings.bind("CoreVersion", [] { return std::string("test-engine 1.0"); });
  bindings.bind("ReadLog", [&] {
    std::lock_guard lock(mu);
    return log.empty() ? std::string() : "=== tavik ===\n" + log;
  });
  bindings.bind("ClearLog", [&] {
    std::lock_guard lock(mu);
    log = "2026/12/15 11:31:00 tavik: log cleared\n";
  });

  shell::Options options;
  options.assets = &gui::assets();
  options.bindings = &bindings;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--browser") options.browser_mode = true;
  }
  options.startup = [](shell::Context&) { std::fputs("testhost: startup\n", stderr); };
  options.shutdown = [](shell::Context&) { std::fputs("testhost: shutdown\n", stderr); };
  return shell::run(options);
}
