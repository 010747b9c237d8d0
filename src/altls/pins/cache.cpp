#include "altls/pins/cache.h"

#include "altls/pins/sources.h"

namespace tavik::altls::pins {

std::chrono::nanoseconds cache_life(std::chrono::nanoseconds ttl) {
  if (ttl > std::chrono::nanoseconds::zero() && ttl <= kMaxCacheLife) return ttl;
  return kMaxCacheLife;
}

void pinCache::insert(const std::string& name, const PinSet& set, std::chrono::nanoseconds ttl,
                      base::Clock::time_point now) {
  cache_.put(name, set, set.Empty() ? std::chrono::nanoseconds(kEmptyPinsLife) : cache_life(ttl), now);
}

void addrCache::insert(const std::string& name, const std::string& addr, std::chrono::nanoseconds ttl,
                       base::Clock::time_point now) {
  cache_.put(name, addr, cache_life(ttl), now);
}

std::string with_port_443(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:443";
  return std::string(host) + ":443";
}

}  // namespace tavik::altls::pins
