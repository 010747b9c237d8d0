#pragma once
// Issued leaves kept for reuse by the TLS front: a leaf is served until one
// hour before it expires; at 512 names the cache is emptied rather than
// tracking use. The lock is held across issuing, so concurrent first visits of
// one name cost one key and one signature.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "altls/ca/localca.h"
#include "base/clock.h"

namespace tavik::altls::ca {

class LeafCache {
 public:
  static constexpr std::size_t kMaxNames = 512;

  LeafCache(const LocalCA& ca, base::Clock& clock) : ca_(ca), clock_(clock) {}

  // The cached leaf for the name, or a fresh one from the authority (whose
  // error is returned unchanged).
  base::Result<IssuedCert> get(std::string_view name);
  std::size_t size() const;

 private:
  struct Cached {
    IssuedCert cert;
    TimePoint until;
  };
  const LocalCA& ca_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, Cached, std::less<>> certs_;
};

}  // namespace tavik::altls::ca
