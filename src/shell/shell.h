#pragma once
// The desktop shell: a window with a web view (GTK + WebKitGTK) or, without a
// display or with --browser, the same pages and bound methods over a loopback
// HTTP server that a browser opens.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "shell/bindings.h"

namespace tavik::shell {

// Handed to the hooks; lets the application use the shell's native parts.
// Callable from any thread (bound methods run on the shell's worker threads);
// the window hands the work to its main thread and waits for it.
class Context {
 public:
  virtual ~Context() = default;
  // Native dialogs; an empty result means the person cancelled. Browser mode
  // has none and always answers empty, as does a window that is closing.
  virtual std::string open_file_dialog(std::string_view title) = 0;
  virtual std::string save_file_dialog(std::string_view title, std::string_view default_name) = 0;
  // Opens a URL in the desktop's default browser; browser mode prints
  // "tavik: open <url>" on standard output instead.
  virtual void open_url(std::string_view url) = 0;
};

struct Options {
  std::string title = "tavik";
  int width = 1000, height = 820, min_width = 960, min_height = 790;
  // Page files by path ("index.html", "app.js", ...), compiled into the binary.
  const std::map<std::string, std::string_view>* assets = nullptr;
  std::function<void(Context&)> startup;
  std::function<void(Context&)> shutdown;
  const Bindings* bindings = nullptr;
  bool browser_mode = false;  // forced by --browser; also used when there is no display
};

// Runs until the window is closed (or, in browser mode, until SIGINT or
// SIGTERM). `startup` runs before the page loads, `shutdown` after the window
// closes (or the signal), in window mode on a thread of its own while dialogs
// asked for meanwhile answer "cancelled". Bound methods run off the GTK main thread, several
// at once. Without DISPLAY and WAYLAND_DISPLAY, or when the display cannot be
// opened, browser mode is used. Returns the process exit status.
// TAVIK_SHELL_TRACE=1 names each finished call on standard error.
int run(const Options& options);

}  // namespace tavik::shell
