#include "base/random.h"

#include <openssl/rand.h>

namespace tavik::base {
namespace {

class CryptoRandom : public Random {
 public:
  Status fill(std::span<std::uint8_t> out) override {
    if (out.empty()) return ok();
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return fail("random source failed");
    return ok();
  }
};

}  // namespace

Random& crypto_random() {
  static CryptoRandom r;
  return r;
}

std::uint64_t random_u64() {
  std::uint8_t b[8] = {};
  (void)crypto_random().fill(b);
  std::uint64_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}

}  // namespace tavik::base
