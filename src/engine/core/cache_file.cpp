#include "engine/core/cache_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/files.h"
#include "base/strfmt.h"

namespace tavik::engine {

namespace {

// Room for the largest fake-address map (two families of 4096 long names).
constexpr std::size_t kCacheFileLimit = 4 << 20;

// The file's text when it is a regular file of this user; a link, a FIFO, a
// folder or another user's file is never read (nor waited on), and counts as
// no file: saving replaces a link or a FIFO, and fails on a folder.
base::Result<std::string> read_own_file(const std::string& path) {
  auto fd = base::open_own_file(path, O_RDONLY);
  if (!fd) {
    if (fd.error().is(base::kNotFound)) return base::fail(base::Error("cache file: none", base::kNotFound));
    if (fd.error().is(base::kNotOwnFile)) return base::fail(base::Error("cache file: not ours", base::kNotFound));
    return base::fail(fd.error().wrap(base::sprintf("open %s", path)));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::fail(base::sprintf("stat %s: %s", path, base::errno_text(errno)));
  if (static_cast<std::size_t>(st.st_size) > kCacheFileLimit) return std::string();
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kCacheFileLimit) return std::string();
  }
  return text;
}

}  // namespace

std::map<std::string, std::string> parse_cache_selected(std::string_view text) {
  std::map<std::string, std::string> selected;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_object() && j.contains("selected") && j["selected"].is_object()) {
    for (auto it = j["selected"].begin(); it != j["selected"].end(); ++it)
      if (it.value().is_string()) selected[it.key()] = it.value().get<std::string>();
  }
  return selected;
}

std::vector<CachedFakeIp> parse_cache_fakeip(std::string_view text) {
  std::vector<CachedFakeIp> out;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("fakeip") || !j["fakeip"].is_array()) return out;
  for (const auto& e : j["fakeip"]) {
    if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string())
      out.push_back({e[0].get<std::string>(), e[1].get<std::string>()});
  }
  return out;
}

base::Status CacheFile::open() {
  std::lock_guard lock(mu_);
  auto text = read_own_file(path_);
  if (text) {
    for (auto& [group, member] : parse_cache_selected(*text)) selected_[group] = std::move(member);
    fakeip_ = parse_cache_fakeip(*text);
    return base::ok();
  }
  if (!text.error().is(base::kNotFound)) return base::fail(text.error().wrap("cache file"));
  auto parent = std::filesystem::path(path_).parent_path();
  if (!parent.empty()) {
    if (auto s = base::make_dirs(parent.string()); !s) return base::fail(s.error().wrap("cache file"));
  }
  return save_locked();
}

std::optional<std::string> CacheFile::selected(const std::string& group) const {
  std::lock_guard lock(mu_);
  auto it = selected_.find(group);
  if (it == selected_.end()) return std::nullopt;
  return it->second;
}

base::Status CacheFile::set_selected(const std::string& group, const std::string& member) {
  std::lock_guard lock(mu_);
  selected_[group] = member;
  return save_locked();
}

std::vector<CachedFakeIp> CacheFile::fakeip() const {
  std::lock_guard lock(mu_);
  return fakeip_;
}

base::Status CacheFile::set_fakeip(std::vector<CachedFakeIp> entries) {
  std::lock_guard lock(mu_);
  fakeip_ = std::move(entries);
  return save_locked();
}

base::Status CacheFile::save_locked() {
  nlohmann::json j = {{"selected", selected_}};
  if (!fakeip_.empty()) {
    auto& list = j["fakeip"] = nlohmann::json::array();
    for (const auto& e : fakeip_) list.push_back({e.domain, e.address});
  }
  if (auto s = base::write_file(path_, j.dump(), 0600); !s) return base::fail(s.error().wrap("cache file"));
  return base::ok();
}

}  // namespace tavik::engine
