#pragma once
// The caches of the pin sources: at most 512 names, dropped oldest-inserted
// first; each entry expires at its own instant.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "altls/pins/pinset.h"
#include "base/clock.h"

namespace tavik::altls::pins {

inline constexpr std::size_t kCacheNames = 512;
inline constexpr std::chrono::seconds kMaxCacheLife{300};
inline constexpr std::chrono::seconds kEmptyPinsLife{20};

// The lifetime of an entry with the source's TTL: the TTL when above zero and
// at most 300 s, else 300 s.
std::chrono::nanoseconds cache_life(std::chrono::nanoseconds ttl);

namespace detail {

template <class V>
struct Expiring {
  V value;
  base::Clock::time_point expiry;
};

template <class V>
class TtlCache {
 public:
  using time_point = base::Clock::time_point;

  // The value stored for `name` when its expiry is after `now`.
  std::optional<V> lookup(const std::string& name, time_point now) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end() || !(it->second.expiry > now)) return std::nullopt;
    return it->second.value;
  }

  // Stores `value` until now + `life`. A new name goes to the end of the
  // order and the oldest names leave beyond kCacheNames; a known name keeps
  // its place.
  void put(const std::string& name, V value, std::chrono::nanoseconds life, time_point now) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = entries_.insert_or_assign(name, Expiring<V>{std::move(value), now + life});
    (void)it;
    if (!inserted) return;
    order_.push_back(name);
    while (order_.size() > kCacheNames) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Expiring<V>> entries_;
  std::deque<std::string> order_;
};

}  // namespace detail

// Pin sets by name (entries are `cachedPins`).
class pinCache {
 public:
  std::optional<PinSet> lookup(const std::string& name, base::Clock::time_point now) const {
    return cache_.lookup(name, now);
  }
  // Lives 20 s when the set is empty, else cache_life(ttl).
  void insert(const std::string& name, const PinSet& set, std::chrono::nanoseconds ttl, base::Clock::time_point now);
  std::size_t size() const { return cache_.size(); }

 private:
  detail::TtlCache<PinSet> cache_;
};

// "host:port" texts by name (entries are `cachedAddr`).
class addrCache {
 public:
  std::optional<std::string> lookup(const std::string& name, base::Clock::time_point now) const {
    return cache_.lookup(name, now);
  }
  // Lives cache_life(ttl).
  void insert(const std::string& name, const std::string& addr, std::chrono::nanoseconds ttl,
              base::Clock::time_point now);
  std::size_t size() const { return cache_.size(); }

 private:
  detail::TtlCache<std::string> cache_;
};

}  // namespace tavik::altls::pins
