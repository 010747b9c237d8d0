#include "engine/core/engine_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <optional>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"

namespace tavik::engine {

namespace {
constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};

// "/dev/fd/N": the descriptor N the process that started the engine opened
// and checked (a root helper writing to a file of the person's own), taken as
// it is.
std::optional<int> inherited_descriptor(std::string_view output) {
  constexpr std::string_view kPrefix = "/dev/fd/";
  if (!output.starts_with(kPrefix)) return std::nullopt;
  auto digits = output.substr(kPrefix.size());
  int n = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 0) return std::nullopt;
  return n;
}

}  // namespace

base::Result<int> open_log_output(const std::string& output) {
  if (auto inherited = inherited_descriptor(output)) {
    int fd = ::fcntl(*inherited, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return base::fail(base::sprintf("open log output %q: %s", output, std::strerror(errno)));
    return fd;
  }
  // The folder may be shared with other users: created readable by its owner
  // only, and only a regular file of this user is written to.
  auto file = base::open_own_file(output, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!file) return base::fail(file.error().wrap(base::sprintf("open log output %q", output)));
  int fd = file->release();
  // Lines are written whole: blocking writes from here on.
  (void)::fcntl(fd, F_SETFL, O_APPEND);
  return fd;
}

base::Result<LogLevel> parse_log_level(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kNames); ++i)
    if (kNames[i] == name) return static_cast<LogLevel>(i);
  if (name == "warning") return LogLevel::warn;
  return base::fail(base::sprintf("unknown level %q", name));
}

std::string_view log_level_name(LogLevel l) {
  auto i = static_cast<std::size_t>(l);
  return i < std::size(kNames) ? kNames[i] : "off";
}

EngineLog::~EngineLog() { close(); }

base::Status EngineLog::configure(LogLevel level, std::string output, bool timestamp) {
  std::lock_guard lock(mu_);
  level_ = level;
  timestamp_ = timestamp;
  if (!output.empty()) {
    auto fd = open_log_output(output);
    if (!fd) return base::fail(fd.error());
    std::FILE* f = ::fdopen(*fd, "a");
    if (!f) {
      int err = errno;
      ::close(*fd);
      return base::fail(base::sprintf("open log output %q: %s", output, std::strerror(err)));
    }
    if (file_) std::fclose(file_);
    file_ = f;
  }
  return base::ok();
}

void EngineLog::write(LogLevel l, std::string_view message) {
  if (!enabled(l)) return;
  std::string line;
  line.reserve(message.size() + 32);
  if (timestamp_) line += base::log_prefix(base::real_clock().now());
  std::string level(log_level_name(l));
  for (auto& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  line += level;
  line += ' ';
  for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  std::lock_guard lock(mu_);
  std::FILE* out = file_ ? file_ : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

void EngineLog::close() {
  std::lock_guard lock(mu_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

}  // namespace tavik::engine
