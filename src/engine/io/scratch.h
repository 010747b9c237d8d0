#pragma once
// Growable byte vectors for what a layer frames or seals on its way out
// (Shadowsocks chunks, ShadowTLS frames), reused per thread. A fresh vector
// per write touches fresh memory every time (glibc hands large freed blocks
// back to the system), and first touches of pages cost more than the
// sealing itself; a pooled one keeps its capacity. Held only for one write,
// so an idle connection holds none.
//
//   ScratchBytes out = ScratchBytes::take();   // empty, capacity kept
//   seal(data, *out);
//   co_await inner.write(asio::buffer(*out));  // returned to the pool at scope end

#include <cstdint>
#include <vector>

namespace tavik::engine {

class ScratchBytes {
 public:
  ScratchBytes() = default;
  ~ScratchBytes() { reset(); }
  ScratchBytes(ScratchBytes&& o) noexcept : bytes_(std::move(o.bytes_)) {}
  ScratchBytes& operator=(ScratchBytes&& o) noexcept {
    if (this != &o) {
      reset();
      bytes_ = std::move(o.bytes_);
    }
    return *this;
  }
  // An empty vector from this thread's pool (or a new one).
  static ScratchBytes take();
  std::vector<std::uint8_t>& operator*() { return bytes_; }
  std::vector<std::uint8_t>* operator->() { return &bytes_; }

 private:
  // Back to the pool, unless the pool is full or the vector grew too large to keep.
  void reset();
  std::vector<std::uint8_t> bytes_;
};

}  // namespace tavik::engine
