#include "engine/tls13/session.h"

#include <algorithm>

namespace tavik::engine::tls13 {

void wipe(SessionTicket& t) { wipe(t.psk); }

SessionCache::SessionCache(std::size_t capacity, std::size_t per_key, base::Clock& clock)
    : capacity_(capacity), per_key_(std::max<std::size_t>(per_key, 1)), clock_(clock) {}

SessionCache::~SessionCache() {
  for (auto& e : entries_) wipe(e.ticket);
}

void SessionCache::drop_expired(base::Clock::time_point now) {
  std::erase_if(entries_, [&](Entry& e) {
    if (e.ticket.expires > now) return false;
    wipe(e.ticket);
    return true;
  });
}

void SessionCache::put(const std::string& key, SessionTicket ticket, std::uint32_t lifetime_seconds) {
  if (capacity_ == 0 || lifetime_seconds == 0) {
    wipe(ticket);
    return;
  }
  auto now = clock_.now();
  ticket.received = now;
  ticket.expires = now + std::min<std::chrono::seconds>(std::chrono::seconds(lifetime_seconds), kMaxTicketLifetime);
  std::lock_guard lock(mutex_);
  drop_expired(now);
  std::size_t same = static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; }));
  if (same >= per_key_) {
    auto oldest = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
    wipe(oldest->ticket);
    entries_.erase(oldest);
  }
  if (entries_.size() >= capacity_) {
    wipe(entries_.front().ticket);
    entries_.pop_front();
  }
  entries_.push_back(Entry{key, std::move(ticket)});
}

std::optional<SessionTicket> SessionCache::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  drop_expired(clock_.now());
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->key != key) continue;
    SessionTicket out = std::move(it->ticket);
    entries_.erase(std::next(it).base());
    return out;
  }
  return std::nullopt;
}

std::size_t SessionCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tavik::engine::tls13
