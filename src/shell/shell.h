#pragma once
// The desktop shell: a window with a web view (GTK + WebKitGTK) or, without a
// display or with --browser, the same pages and bound methods over a loopback
// HTTP server that a browser opens.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shell/bindings.h"

namespace tavik::shell {

// What a file dialog shows: its title, one filter (a display name such as
// "zarn config (*.json)" and its glob pattern) and, for a save dialog, the
// name it proposes.
struct FileDialog {
  std::string title;
  std::string filter_name;
  std::string filter_pattern;
  std::string default_name;
  friend bool operator==(const FileDialog&, const FileDialog&) = default;
};

// Handed to the hooks; lets the application use the shell's native parts.
// Callable from any thread (bound methods run on the shell's worker threads);
// the window hands the work to its main thread and waits for it.
class Context {
 public:
  virtual ~Context() = default;
  // File dialogs: the chosen path; an empty path means the person cancelled,
  // an error that no dialog could be shown. A window that is closing answers
  // "cancelled". Browser mode has no native dialog: the page picks the file
  // itself and hands its bytes over first (FileExchange), and a saved file
  // is handed back to the page, which offers it as a download.
  virtual base::Result<std::string> open_file_dialog(const FileDialog& dialog) = 0;
  virtual base::Result<std::string> save_file_dialog(const FileDialog& dialog) = 0;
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
