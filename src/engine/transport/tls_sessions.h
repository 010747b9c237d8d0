#pragma once
// The OpenSSL-based TLS client's session cache: OpenSSL's own client cache
// is off (it keys by nothing we choose and keeps TLS 1.3 tickets for reuse);
// the new-session callback hands every session here instead, under a key the
// TlsClient builds from the server name, the peer address and port and the
// certificate check. Bounded (the oldest goes first, at most a few per key),
// thread-safe, with expiry on an injected clock: the ticket's lifetime hint
// (the session time-out for TLS 1.2 without one), never more than seven
// days. A TLS 1.3 ticket leaves the cache when it is handed out (used once);
// a TLS 1.2 session stays for the connections after.

#include <openssl/ssl.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "base/clock.h"

namespace tavik::engine {

class OpenSslSessions {
 public:
  OpenSslSessions(std::size_t capacity, std::size_t per_key, base::Clock& clock);
  ~OpenSslSessions();
  OpenSslSessions(const OpenSslSessions&) = delete;
  OpenSslSessions& operator=(const OpenSslSessions&) = delete;

  // Takes over the caller's reference to `session` and keeps a copy of it.
  void put(const std::string& key, SSL_SESSION* session);
  // A session for `key` with a reference for the caller (SSL_SESSION_free
  // it), or null. The newest unexpired one; TLS 1.3 ones leave the cache.
  SSL_SESSION* take(const std::string& key);
  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    SSL_SESSION* session;
    base::Clock::time_point expires;
  };
  void drop_expired(base::Clock::time_point now);

  const std::size_t capacity_;
  const std::size_t per_key_;
  base::Clock& clock_;
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;  // oldest first
};

}  // namespace tavik::engine
