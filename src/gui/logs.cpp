#include "gui/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/files.h"
#include "base/log.h"
#include "config/settings.h"

namespace tavik::gui {
namespace {

// The temporary folder may be shared with other users (/tmp on Linux): the
// logs are only ever opened as regular files of our own, never through a
// symbolic link, and without blocking on a planted FIFO.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

void truncateExisting(const std::string& path) {
  if (auto fd = base::open_own_file(path, O_WRONLY)) (void)::ftruncate(fd->get(), 0);
}

}  // namespace

std::string engineLogDir(const base::Env& env, LogFolderFlavor flavor) {
  if (flavor == LogFolderFlavor::macos) return base::temp_dir(env);
  if (auto runtime = env.get("XDG_RUNTIME_DIR"); runtime.starts_with("/")) return runtime;
  return config::ResolveStateDir(env);
}

std::string logPath(const base::Env& env, LogFolderFlavor flavor) {
  return base::join_path(engineLogDir(env, flavor), kEngineLogName);
}

std::string appLogPath(const base::Env& env) { return base::join_path(base::temp_dir(env), kAppLogName); }

int openAppLog(const base::Env& env) {
  auto path = appLogPath(env);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kAppLogMaxBytes)
    (void)::unlink(path.c_str());
  auto fd = base::open_own_file(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!fd) return -1;
  // Records are written whole, so blocking writes are what the logger wants.
  (void)::fcntl(fd->get(), F_SETFL, O_APPEND);
  return fd->release();
}

std::string tailFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | kOpenFlags));
  if (!fd.valid()) return "";
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  // Only the tail is read; the file may still grow while we read it.
  if (st.st_size > kLogTailBytes) (void)::lseek(fd.get(), st.st_size - kLogTailBytes, SEEK_SET);
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (data.size() > static_cast<std::size_t>(kLogTailBytes)) data.erase(0, data.size() - kLogTailBytes);
  return data;
}

std::string readLogs(const base::Env& env) {
  auto app = tailFile(appLogPath(env));
  auto engine = tailFile(logPath(env));
  std::string out;
  if (!app.empty()) out = "=== tavik ===\n" + app;
  if (!app.empty() && !engine.empty()) out += "\n";
  if (!engine.empty()) out += "=== engine ===\n" + engine;
  return out;
}

void clearLogs(const base::Env& env) {
  truncateExisting(appLogPath(env));
  truncateExisting(logPath(env));
  base::logf("tavik: log cleared");
}

}  // namespace tavik::gui
