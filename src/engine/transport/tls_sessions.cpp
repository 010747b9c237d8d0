#include "engine/transport/tls_sessions.h"

#include <algorithm>
#include <chrono>

namespace tavik::engine {

namespace {
constexpr std::chrono::seconds kMaxSessionLifetime{604800};  // seven days
}  // namespace

OpenSslSessions::OpenSslSessions(std::size_t capacity, std::size_t per_key, base::Clock& clock)
    : capacity_(capacity), per_key_(std::max<std::size_t>(per_key, 1)), clock_(clock) {}

OpenSslSessions::~OpenSslSessions() {
  for (auto& e : entries_) SSL_SESSION_free(e.session);
}

void OpenSslSessions::drop_expired(base::Clock::time_point now) {
  std::erase_if(entries_, [&](Entry& e) {
    if (e.expires > now) return false;
    SSL_SESSION_free(e.session);
    return true;
  });
}

void OpenSslSessions::put(const std::string& key, SSL_SESSION* given) {
  // The connection goes on using the session it handed over, and marks it
  // not resumable if it ends without close_notify: keep a copy.
  SSL_SESSION* session = SSL_SESSION_dup(given);
  SSL_SESSION_free(given);
  if (!session) return;
  bool tls13 = SSL_SESSION_get_protocol_version(session) == TLS1_3_VERSION;
  long seconds = SSL_SESSION_has_ticket(session) ? static_cast<long>(SSL_SESSION_get_ticket_lifetime_hint(session)) : 0;
  if (seconds == 0 && !tls13) seconds = SSL_SESSION_get_timeout(session);
  if (capacity_ == 0 || seconds <= 0 || !SSL_SESSION_is_resumable(session)) {
    SSL_SESSION_free(session);
    return;
  }
  auto now = clock_.now();
  auto expires = now + std::min<std::chrono::seconds>(std::chrono::seconds(seconds), kMaxSessionLifetime);
  std::lock_guard lock(mutex_);
  drop_expired(now);
  // A TLS 1.2 session that was resumed comes back again.
  unsigned int id_len = 0;
  const unsigned char* id = SSL_SESSION_get_id(session, &id_len);
  auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    unsigned int n = 0;
    const unsigned char* other = SSL_SESSION_get_id(e.session, &n);
    return e.key == key && id_len > 0 && n == id_len && std::equal(id, id + n, other);
  });
  if (same != entries_.end()) {
    SSL_SESSION_free(same->session);
    entries_.erase(same);
  }
  auto of_key = static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; }));
  if (of_key >= per_key_) {
    auto oldest = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
    SSL_SESSION_free(oldest->session);
    entries_.erase(oldest);
  }
  if (entries_.size() >= capacity_) {
    SSL_SESSION_free(entries_.front().session);
    entries_.pop_front();
  }
  entries_.push_back(Entry{key, session, expires});
}

SSL_SESSION* OpenSslSessions::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  drop_expired(clock_.now());
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->key != key) continue;
    SSL_SESSION* session = it->session;
    if (SSL_SESSION_get_protocol_version(session) == TLS1_3_VERSION) {
      entries_.erase(std::next(it).base());
    } else {
      session = SSL_SESSION_dup(session);  // a copy for the connection to use (and spoil)
    }
    return session;
  }
  return nullptr;
}

std::size_t OpenSslSessions::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tavik::engine
