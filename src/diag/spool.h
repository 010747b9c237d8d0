#pragma once
// The spool of reports waiting for delivery: one file per report, named after
// the time it was spooled in Unix nanoseconds (".json"), holding exactly the
// bytes that are later posted. At most `limit` files: adding to a full spool
// drops the oldest, and the number dropped is kept (in memory only) until the
// next report carries it. Only plain files ending in ".json" belong to the
// spool; they are handled oldest first by name.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "diag/records.h"
#include "diag/schedule.h"

namespace tavik::diag {

class Queue {
 public:
  static constexpr int kLimit = 64;
  using SendFunc = std::function<base::Status(std::string_view bytes)>;

  const std::string& dir() const { return dir_; }
  base::Status Add(Time t, const Report& report);
  // The number of spooled files; 0 when the spool cannot be listed.
  int Pending() const;
  std::int64_t Dropped() const;
  std::int64_t TakeDropped();
  void RestoreDropped(std::int64_t n);

  struct Drained {
    int delivered = 0;
    base::Status status;
  };
  // Sends the files oldest first until one fails; that one and the rest stay.
  Drained Drain(const SendFunc& send);

 private:
  friend base::Result<std::unique_ptr<Queue>> NewQueue(const std::string&, int);
  Queue(std::string dir, int limit) : dir_(std::move(dir)), limit_(limit) {}
  base::Result<std::vector<std::string>> list_locked() const;

  std::string dir_;
  int limit_;
  mutable std::mutex mu_;
  std::int64_t dropped_ = 0;
};

// Creates the directory (0700); a limit below 1 becomes 64.
base::Result<std::unique_ptr<Queue>> NewQueue(const std::string& dir, int limit);

}  // namespace tavik::diag
