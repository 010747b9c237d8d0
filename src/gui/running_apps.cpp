#include "gui/running_apps.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/text.h"

namespace tavik::gui {
namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// The executable's path; empty when the link cannot be read.
std::string exePath(const std::string& dir) {
  char buf[4096];
  const ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";  // the file was replaced since the start
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

// The first argument; empty for kernel threads and zombies.
std::string firstArgument(const std::string& dir) {
  auto cmdline = base::read_file_limited(dir + "/cmdline", 1 << 16);
  if (!cmdline) return "";
  return cmdline->substr(0, cmdline->find('\0'));
}

std::string lastElement(std::string_view path) {
  if (auto slash = path.find_last_of('/'); slash != std::string_view::npos) path = path.substr(slash + 1);
  return std::string(path);
}

}  // namespace

std::optional<std::vector<std::string>> processNames(const std::string& procRoot) {
  DIR* d = ::opendir(procRoot.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (!allDigits(e->d_name)) continue;
    const std::string dir = procRoot + "/" + e->d_name;
    // Only a process with arguments is a program a person runs: kernel
    // threads have none (and no executable).
    std::string arg = firstArgument(dir);
    if (arg.empty()) continue;
    std::string exe = exePath(dir);
    names.push_back(exe.empty() ? arg : exe);
  }
  ::closedir(d);
  return names;
}

std::optional<std::vector<std::string>> distinctAppNames(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& line : raw) {
    std::string name = lastElement(base::trim_space(line));
    if (name.empty() || name == "." || name.starts_with("(")) continue;
    if (seen.insert(base::to_lower(name)).second) out.push_back(std::move(name));
  }
  if (out.empty()) return std::nullopt;
  std::ranges::stable_sort(out, {}, [](const std::string& s) { return base::to_lower(s); });
  return out;
}

}  // namespace tavik::gui
