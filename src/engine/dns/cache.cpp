#include "engine/dns/cache.h"

#include <algorithm>
#include <limits>

namespace tavik::engine::dns {

namespace {

// How long an answer may be kept, in seconds: its smallest TTL.
std::optional<std::uint32_t> keep_for(const Message& m) {
  if (m.rcode() != kRcodeNoError && m.rcode() != kRcodeNxDomain) return std::nullopt;
  std::uint32_t ttl = std::numeric_limits<std::uint32_t>::max();
  bool any = false;
  for (const auto& r : m.answers) {
    ttl = std::min(ttl, r.ttl);
    any = true;
  }
  if (!any) {
    for (const auto& r : m.authority)
      if (r.type == kTypeSoa) {
        ttl = std::min({ttl, r.ttl, kNegativeTtl});
        any = true;
      }
  }
  if (!any || ttl == 0) return std::nullopt;
  return ttl;
}

void lower_ttls(std::vector<Record>& records, std::uint32_t by) {
  for (auto& r : records)
    if (r.type != kTypeOpt) r.ttl = r.ttl > by ? r.ttl - by : 0;
}

}  // namespace

AnswerCache::Key AnswerCache::key_of(const std::string& scope, const Question& q) {
  return {scope, normal_name(q.name), q.type, q.klass};
}

void AnswerCache::drop_expired(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.expires <= now; });
}

void AnswerCache::put(const std::string& scope, const Question& q, const Message& answer) {
  auto ttl = keep_for(answer);
  if (!ttl) return;
  std::lock_guard lock(mu_);
  auto now = clock_();
  Key key = key_of(scope, q);
  if (!entries_.contains(key) && entries_.size() >= capacity_) {
    drop_expired(now);
    if (entries_.size() >= capacity_) {
      auto first = std::min_element(entries_.begin(), entries_.end(),
                                    [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
      entries_.erase(first);
    }
  }
  Entry e{answer, now, now + std::chrono::seconds(*ttl)};
  e.answer.id = 0;
  entries_[key] = std::move(e);
}

std::optional<Message> AnswerCache::get(const std::string& scope, const Question& q) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key_of(scope, q));
  if (it == entries_.end()) return std::nullopt;
  auto now = clock_();
  if (it->second.expires <= now) {
    entries_.erase(it);
    return std::nullopt;
  }
  Message m = it->second.answer;
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored).count();
  auto by = static_cast<std::uint32_t>(std::max<long long>(0, age));
  lower_ttls(m.answers, by);
  lower_ttls(m.authority, by);
  lower_ttls(m.additional, by);
  return m;
}

std::size_t AnswerCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace tavik::engine::dns
