#pragma once
// Session tickets kept for resumption (RFC 8446 4.6.1, 2.2): what one
// NewSessionTicket leaves (the ticket, its PSK, the suite, ticket_age_add,
// when it came and when it expires) and a bounded, thread-safe cache of them
// shared by the connections of one TLS block.
//
// The cache is keyed by a string the client builds from the server name,
// the server's address and port and the certificate check in force, so that
// a ticket earned under one trust setting never serves another. A ticket is
// handed out once and leaves the cache (browsers use each ticket once, and
// a ticket used twice links two connections); expired ones are dropped
// whenever the cache is touched. When full, the oldest ticket goes; one key
// keeps at most `per_key` tickets, so one server cannot push the others out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "engine/tls13/wire.h"

namespace tavik::engine::tls13 {

// RFC 8446 4.6.1: a ticket lives at most seven days, whatever the server says.
inline constexpr std::chrono::seconds kMaxTicketLifetime{604800};

struct SessionTicket {
  Bytes ticket;  // the identity sent in pre_shared_key
  Bytes psk;     // the resumption PSK
  std::uint16_t cipher_suite = 0;
  std::uint32_t age_add = 0;
  base::Clock::time_point received;
  base::Clock::time_point expires;
};

// Wipes the PSK.
void wipe(SessionTicket& t);

class SessionCache {
 public:
  SessionCache(std::size_t capacity, std::size_t per_key, base::Clock& clock);
  ~SessionCache();
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;

  base::Clock& clock() const { return clock_; }
  // Keeps a ticket that arrived now with the server's lifetime in seconds
  // (capped at seven days; 0 keeps nothing).
  void put(const std::string& key, SessionTicket ticket, std::uint32_t lifetime_seconds);
  // The newest unexpired ticket for `key`, taken out of the cache.
  std::optional<SessionTicket> take(const std::string& key);
  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    SessionTicket ticket;
  };
  void drop_expired(base::Clock::time_point now);

  const std::size_t capacity_;
  const std::size_t per_key_;
  base::Clock& clock_;
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;  // oldest first
};

}  // namespace tavik::engine::tls13
