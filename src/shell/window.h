#pragma once
// Window mode: a GTK window with a WebKitGTK view showing the pages.

#include <string>

#include "base/env.h"
#include "base/error.h"
#include "shell/shell.h"

namespace tavik::shell {

// Runs the window until it is closed and returns the exit status; an error
// (before any hook has run) when no display can be opened.
base::Result<int> run_window(const Options& options);

// Where the web view keeps the pages' local storage: $XDG_DATA_HOME/tavik, else
// ~/.local/share/tavik. Empty when the home folder is unknown.
std::string web_data_dir(const base::Env& env);

}  // namespace tavik::shell
