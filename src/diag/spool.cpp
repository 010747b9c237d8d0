#include "diag/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "diag/state_files.h"

namespace tavik::diag {
namespace spool_detail {

// A report is a few kilobytes; anything far larger is not one of ours.
constexpr std::size_t kFileLimit = 1u << 20;
constexpr std::string_view kSuffix = ".json";

bool is_spool_name(std::string_view name) {
  return name.size() > kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

std::string name_for(Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return std::to_string(ns) + std::string(kSuffix);
}

}  // namespace spool_detail

base::Result<std::unique_ptr<Queue>> NewQueue(const std::string& dir, int limit) {
  if (dir.empty()) return base::fail("diag: no spool directory");
  if (auto made = base::make_dirs(dir, 0700); !made) return std::unexpected(made.error());
  return std::unique_ptr<Queue>(new Queue(dir, limit > 0 ? limit : Queue::kLimit));
}

base::Result<std::vector<std::string>> Queue::list_locked() const {
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return base::fail("diag: listing the spool: " + base::errno_text(errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!spool_detail::is_spool_name(name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

base::Status Queue::Add(Time t, const Report& report) {
  std::lock_guard lock(mu_);
  if (auto made = base::make_dirs(dir_, 0700); !made) return made;
  std::string bytes = encode_report(report);
  auto names = list_locked();
  if (!names) return std::unexpected(names.error());
  std::size_t next = 0;
  while (names->size() - next >= static_cast<std::size_t>(limit_)) {
    if (auto gone = base::remove_file(base::join_path(dir_, (*names)[next])); !gone) return gone;
    ++dropped_;
    ++next;
  }
  // Two reports spooled within one nanosecond keep both: the later one moves on.
  for (;; t += std::chrono::nanoseconds(1)) {
    std::string path = base::join_path(dir_, spool_detail::name_for(t));
    if (!base::file_exists(path)) return base::write_file(path, bytes, 0600);
  }
}

int Queue::Pending() const {
  std::lock_guard lock(mu_);
  auto names = list_locked();
  return names ? static_cast<int>(names->size()) : 0;
}

std::int64_t Queue::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::int64_t Queue::TakeDropped() {
  std::lock_guard lock(mu_);
  return std::exchange(dropped_, 0);
}

void Queue::RestoreDropped(std::int64_t n) {
  if (n <= 0) return;
  std::lock_guard lock(mu_);
  dropped_ += n;
}

Queue::Drained Queue::Drain(const SendFunc& send) {
  std::lock_guard lock(mu_);
  Drained out;
  auto names = list_locked();
  if (!names) {
    out.status = std::unexpected(names.error());
    return out;
  }
  for (const auto& name : *names) {
    std::string path = base::join_path(dir_, name);
    auto bytes = read_state_file(path, spool_detail::kFileLimit);
    if (!bytes) {
      (void)base::remove_file(path);
      continue;
    }
    if (!nlohmann::json::accept(*bytes)) {
      (void)base::remove_file(path);
      ++dropped_;
      continue;
    }
    if (auto sent = send(*bytes); !sent) {
      out.status = std::move(sent);
      return out;
    }
    (void)base::remove_file(path);
    ++out.delivered;
  }
  return out;
}

}  // namespace tavik::diag
