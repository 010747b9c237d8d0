#include "engine/io/scratch.h"

namespace tavik::engine {
namespace {

// Bounded so that a burst of connections does not pin memory for ever.
constexpr std::size_t kScratchPoolMax = 16;
constexpr std::size_t kScratchKeepMax = std::size_t{1} << 20;
thread_local std::vector<std::vector<std::uint8_t>> scratch_pool;

}  // namespace

ScratchBytes ScratchBytes::take() {
  ScratchBytes s;
  if (!scratch_pool.empty()) {
    s.bytes_ = std::move(scratch_pool.back());
    scratch_pool.pop_back();
  }
  return s;
}

void ScratchBytes::reset() {
  if (bytes_.capacity() == 0) return;
  if (scratch_pool.size() < kScratchPoolMax && bytes_.capacity() <= kScratchKeepMax) {
    bytes_.clear();
    scratch_pool.push_back(std::move(bytes_));
  }
  std::vector<std::uint8_t>().swap(bytes_);
}

}  // namespace tavik::engine
