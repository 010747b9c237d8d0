#include "altls/bridge/pool.h"

#include <algorithm>
#include <utility>

namespace tavik::altls::bridge {

void OriginPool::prune(Site& site, base::Clock::time_point now) {
  std::erase_if(site.idle, [&](const IdleConn& c) { return now - c.since >= idle_limit_; });
}

std::unique_ptr<OriginStream> OriginPool::take(std::string_view name, const pins::PinSet& pins) {
  std::unique_ptr<OriginStream> conn;
  std::vector<IdleConn> dropped;  // closed outside the lock
  {
    std::lock_guard lock(mu_);
    auto it = sites_.find(name);
    if (it == sites_.end()) return nullptr;
    Site& site = it->second;
    if (site.digests != pins.Digests) {
      dropped = std::move(site.idle);
      sites_.erase(it);
      return nullptr;
    }
    prune(site, clock_.now());
    if (!site.idle.empty()) {
      conn = std::move(site.idle.back().stream);
      site.idle.pop_back();
    }
  }
  return conn;
}

void OriginPool::put(std::string_view name, const pins::PinSet& pins, std::unique_ptr<OriginStream> conn) {
  std::vector<IdleConn> dropped;
  std::lock_guard lock(mu_);
  auto it = sites_.find(name);
  if (it == sites_.end()) it = sites_.emplace(std::string(name), Site{pins.Digests, {}}).first;
  Site& site = it->second;
  if (site.digests != pins.Digests) {
    dropped = std::move(site.idle);
    site.idle.clear();
    site.digests = pins.Digests;
  }
  const auto now = clock_.now();
  prune(site, now);
  site.idle.push_back(IdleConn{std::move(conn), now});
  while (site.idle.size() > per_site_) {
    dropped.push_back(std::move(site.idle.front()));
    site.idle.erase(site.idle.begin());
  }
}

std::size_t OriginPool::idle_count(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = sites_.find(name);
  if (it == sites_.end()) return 0;
  prune(it->second, clock_.now());
  return it->second.idle.size();
}

}  // namespace tavik::altls::bridge
