#include "diag/history.h"

#include <ctime>
#include <string_view>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "diag/state_files.h"

namespace tavik::diag {
namespace history_detail {

// Far above 200 lines of entries; a larger file is not ours to parse.
constexpr std::size_t kFileLimit = 16u << 20;

std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace history_detail

History::History(std::string path, int limit) : path_(std::move(path)), limit_(limit > 0 ? limit : kLimit) {}

History NewHistory(const std::string& state_dir) {
  return History(state_dir.empty() ? std::string() : base::join_path(state_dir, kHistoryFile));
}

base::Result<std::vector<Entry>> History::read_locked() const {
  std::vector<Entry> out;
  auto text = read_state_file(path_, history_detail::kFileLimit);
  if (!text) {
    // Nothing there, or something that is not our file (a link, a folder):
    // an empty history, and the next write replaces it.
    if (text.error().is(base::kNotFound) || text.error().is(base::kNotOwnFile)) return out;
    return base::fail("diag: reading the history: " + text.error().message());
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string line = base::trim_space(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    if (auto e = parse_entry(line)) out.push_back(std::move(*e));
  }
  return out;
}

base::Status History::Append(const Entry& entry) {
  if (path_.empty()) return base::fail("diag: no state directory", kNoStateDir);
  std::lock_guard lock(mu_);
  // A history that exists but cannot be read is left as it is rather than
  // replaced by the one new entry.
  auto read = read_locked();
  if (!read) return std::unexpected(read.error());
  std::vector<Entry> all = std::move(*read);
  all.push_back(entry);
  std::size_t keep = static_cast<std::size_t>(limit_);
  std::size_t from = all.size() > keep ? all.size() - keep : 0;
  std::string text;
  for (std::size_t i = from; i < all.size(); ++i) {
    text += encode_entry(all[i]);
    text += '\n';
  }
  if (auto made = base::make_dirs(history_detail::dir_of(path_), 0700); !made) return made;
  return base::write_file(path_, text, 0600);
}

std::vector<Entry> History::Recent(int n) const {
  std::lock_guard lock(mu_);
  if (path_.empty()) return {};
  std::vector<Entry> all = read_locked().value_or(std::vector<Entry>{});
  if (n > 0 && static_cast<std::size_t>(n) < all.size()) all.erase(all.begin(), all.end() - n);
  return {all.rbegin(), all.rend()};
}

base::Status History::Clear() {
  if (path_.empty()) return base::fail("diag: no state directory", kNoStateDir);
  std::lock_guard lock(mu_);
  return base::remove_file(path_);
}

int RunsSince(const std::vector<Entry>& entries, Time since) {
  std::int64_t from = base::unix_seconds(since);
  int n = 0;
  for (const auto& e : entries) {
    if (e.at < from) continue;
    if (e.truncated.empty() || !e.nodes.empty() || !e.ladder.empty()) ++n;
  }
  return n;
}

Time LocalMidnight(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&secs, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

}  // namespace tavik::diag
