// A stand-in application for the shell's browser and window tests: the bound
// methods the first pages use, with fixed answers, plus a few that exercise the
// bridge (errors, a slow call, a native dialog), run through shell::run.
//   shell_testhost [--browser] [--page <file>]
// --page serves that file as index.html instead of the real first page.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "gui/assets.h"
#include "shell/bindings.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  using namespace tavik;
  std::mutex mu;
  std::condition_variable released_cv;
  bool released = false;
  std::string log = "2026/12/15 11:30:00 tavik: starting, app 0.18.6, core test-engine 1.0\n";
  std::atomic<shell::Context*> context{nullptr};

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
  bindings.bind("Echo", [](shell::Json value) { return value; });
  bindings.bind("Fail", []() -> base::Result<int> { return base::fail("testhost: failure asked for"); });
  // Slow blocks its worker until Release runs, however long that takes: with
  // calls on one thread the page would wait for ever, and the test's own
  // deadline for the page's report says so.
  bindings.bind("Slow", [&] {
    std::unique_lock lock(mu);
    released_cv.wait(lock, [&] { return released; });
    return std::string("slow done");
  });
  bindings.bind("Release", [&] {
    std::lock_guard lock(mu);
    released = true;
    released_cv.notify_all();
  });
  bindings.bind("OpenFile", [&] {
    return context.load()->open_file_dialog(
        {.title = "Pick a file", .filter_name = "zarn config (*.json)", .filter_pattern = "*.json"});
  });
  bindings.bind("Report", [](shell::Json report) {
    std::string line = "testhost: report " + report.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  });

  std::map<std::string, std::string_view> assets = gui::assets();
  std::string page;
  shell::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--browser") {
      options.browser_mode = true;
    } else if (arg == "--page" && i + 1 < argc) {
      std::ifstream in(argv[++i], std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "testhost: cannot read %s\n", argv[i]);
        return 2;
      }
      page.assign(std::istreambuf_iterator<char>(in), {});
      assets["index.html"] = page;
    }
  }
  options.assets = &assets;
  options.bindings = &bindings;
  options.startup = [&](shell::Context& ctx) {
    context = &ctx;
    std::fputs("testhost: startup\n", stderr);
  };
  options.shutdown = [](shell::Context&) { std::fputs("testhost: shutdown\n", stderr); };
  return shell::run(options);
}
