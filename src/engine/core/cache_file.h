#pragma once
// The engine's cache file ("experimental.cache_file"): remembers each
// selector's choice across restarts, and with "store_fakeip" the fake-address
// map of the TUN mode's DNS (so an address a program still holds keeps
// meaning the same domain after a restart). A small JSON file written atomically
// with mode 0600; an unreadable or corrupt file starts empty (the choice is
// a convenience, not state worth failing for). Any thread may use it.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik::engine {

// The choices a cache file's text holds ({"selected": {group: member}}); a
// text that is no such object gives none, a member that is no string is left
// out.
std::map<std::string, std::string> parse_cache_selected(std::string_view text);

// A fake-address entry as the file keeps it: domain and address text.
struct CachedFakeIp {
  std::string domain;
  std::string address;
  friend bool operator==(const CachedFakeIp&, const CachedFakeIp&) = default;
};

// The fake-address entries a cache file's text holds ({"fakeip": [[domain,
// address], ...]}, oldest first); an entry of another shape is left out.
std::vector<CachedFakeIp> parse_cache_fakeip(std::string_view text);

class CacheFile {
 public:
  explicit CacheFile(std::string path) : path_(std::move(path)) {}
  // Reads the file when present; creates it (and its folder) otherwise.
  [[nodiscard]] base::Status open();
  std::optional<std::string> selected(const std::string& group) const;
  [[nodiscard]] base::Status set_selected(const std::string& group, const std::string& member);
  std::vector<CachedFakeIp> fakeip() const;
  // Replaces the stored fake-address map and saves the file.
  [[nodiscard]] base::Status set_fakeip(std::vector<CachedFakeIp> entries);
  const std::string& path() const { return path_; }

 private:
  [[nodiscard]] base::Status save_locked();
  std::string path_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> selected_;
  std::vector<CachedFakeIp> fakeip_;
};

}  // namespace tavik::engine
