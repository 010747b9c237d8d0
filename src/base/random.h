#pragma once
// Randomness is injected: the cryptographic source for identifiers, tokens and
// keys, and the seeded sources that modules build on top of it.

#include <cstdint>
#include <span>

#include "base/error.h"

namespace tavik::base {

class Random {
 public:
  virtual ~Random() = default;
  virtual Status fill(std::span<std::uint8_t> out) = 0;
};

// The system's cryptographic random source (OpenSSL's RAND_bytes).
Random& crypto_random();

// A 64-bit value from the cryptographic source, for names of temporary files.
std::uint64_t random_u64();

}  // namespace tavik::base
