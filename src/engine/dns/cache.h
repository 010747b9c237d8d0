#pragma once
// AnswerCache: answers of upstream servers, kept for their records' TTL on
// an injected clock. An answer is kept for the smallest TTL among its
// records (a negative answer for its SOA's TTL, at most kNegativeTtl); one
// with a TTL of zero is not kept. A hit comes back with every TTL lowered by
// the time it spent in the cache. Bounded: past `capacity` answers the one
// expiring first makes room.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "engine/dns/message.h"

namespace tavik::engine::dns {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::uint32_t kNegativeTtl = 300;
inline constexpr std::size_t kAnswerCacheCapacity = 4096;

class AnswerCache {
 public:
  explicit AnswerCache(Clock clock, std::size_t capacity = kAnswerCacheCapacity)
      : clock_(std::move(clock)), capacity_(capacity) {}

  // `scope` separates the caches of servers ("" when they share one).
  void put(const std::string& scope, const Question& q, const Message& answer);
  // The cached answer (without id), TTLs lowered by its age.
  std::optional<Message> get(const std::string& scope, const Question& q);
  std::size_t size() const;

 private:
  using Key = std::tuple<std::string, std::string, std::uint16_t, std::uint16_t>;
  struct Entry {
    Message answer;
    std::chrono::steady_clock::time_point stored, expires;
  };
  static Key key_of(const std::string& scope, const Question& q);
  void drop_expired(std::chrono::steady_clock::time_point now);

  Clock clock_;
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::map<Key, Entry> entries_;
};

}  // namespace tavik::engine::dns
