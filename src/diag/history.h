#pragma once
// The run history shown to the person: one JSON entry per line, oldest first,
// at most 200 lines. Every append rewrites the whole file atomically, so a
// crash leaves either the old or the new history. A line that does not parse
// is skipped when reading and left out by the next rewrite; good lines around
// it are kept. A file that exists but cannot be read (too large, an I/O
// error) reads as empty and is never overwritten by an append.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "diag/records.h"
#include "diag/schedule.h"

namespace tavik::diag {

class History {
 public:
  static constexpr int kLimit = 200;
  // The history file's path; its folder is created on the first append.
  explicit History(std::string path, int limit = kLimit);

  const std::string& path() const { return path_; }
  base::Status Append(const Entry& entry);
  // The last n entries (all when n < 1), newest first.
  std::vector<Entry> Recent(int n) const;
  base::Status Clear();

 private:
  base::Result<std::vector<Entry>> read_locked() const;

  std::string path_;
  int limit_;
  mutable std::mutex mu_;
};

// A history in `state_dir` (diag_history.jsonl).
History NewHistory(const std::string& state_dir);

// Entries at or after `since` that measured something or ran to the end.
int RunsSince(const std::vector<Entry>& entries, Time since);
// The start of the day of `t` in the local time zone.
Time LocalMidnight(Time t);

}  // namespace tavik::diag
