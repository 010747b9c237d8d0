#include "altls/ca/leafcache.h"

#include "altls/pins/pinset.h"

namespace tavik::altls::ca {

base::Result<IssuedCert> LeafCache::get(std::string_view name) {
  const std::string host = pins::hostOnly(name);
  std::lock_guard lock(mu_);
  if (auto it = certs_.find(host); it != certs_.end() && clock_.now() < it->second.until) return it->second.cert;
  auto issued = ca_.Issue(host);
  if (!issued) return issued;
  if (certs_.size() >= kMaxNames && !certs_.contains(host)) certs_.clear();
  certs_[host] = Cached{*issued, issued->not_after - std::chrono::hours(1)};
  return issued;
}

std::size_t LeafCache::size() const {
  std::lock_guard lock(mu_);
  return certs_.size();
}

}  // namespace tavik::altls::ca
