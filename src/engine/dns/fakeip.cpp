#include "engine/dns/fakeip.h"

#include <algorithm>

#include "base/strfmt.h"
#include "engine/dns/message.h"

namespace tavik::engine::dns {

namespace {

std::array<std::uint8_t, 16> bytes_of(const IpAddress& a) {
  std::array<std::uint8_t, 16> out{};
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
  } else {
    out = a.to_v6().to_bytes();
  }
  return out;
}

}  // namespace

base::Status FakeIpPool::init(Family& f, std::string_view range, bool v6, std::size_t capacity) {
  if (range.empty()) return base::ok();
  boost::system::error_code ec;
  std::string text(range);
  IpAddress network;
  if (v6) {
    auto n = boost::asio::ip::make_network_v6(text, ec);
    if (!ec) {
      network = n.network();
      f.prefix = n.prefix_length();
    }
  } else {
    auto n = boost::asio::ip::make_network_v4(text, ec);
    if (!ec) {
      network = n.network();
      f.prefix = n.prefix_length();
    }
  }
  if (ec) return base::fail(base::sprintf("%q is not an IPv%d range", text, v6 ? 6 : 4));
  f.bytes = v6 ? 16 : 4;
  unsigned host_bits = static_cast<unsigned>(f.bytes * 8) - f.prefix;
  // Offset 0 is the network's own address; at least two addresses must remain.
  if (host_bits < 2) return base::fail(base::sprintf("range %q is too small", text));
  std::uint64_t room = host_bits >= 63 ? (std::uint64_t{1} << 62) : (std::uint64_t{1} << host_bits) - 1;
  f.limit = std::min<std::uint64_t>(room, capacity) + 1;
  f.base = bytes_of(network);
  f.enabled = true;
  return base::ok();
}

base::Result<std::unique_ptr<FakeIpPool>> FakeIpPool::create(std::string_view inet4_range, std::string_view inet6_range,
                                                             std::size_t capacity) {
  std::unique_ptr<FakeIpPool> pool(new FakeIpPool());
  if (capacity == 0) return base::fail("fake-address capacity must be above zero");
  if (auto s = init(pool->v4_, inet4_range, false, capacity); !s) return base::fail(s.error());
  if (auto s = init(pool->v6_, inet6_range, true, capacity); !s) return base::fail(s.error());
  return pool;
}

IpAddress FakeIpPool::at_offset(const Family& f, std::uint64_t offset) {
  auto b = f.base;
  unsigned carry = 0;
  for (std::size_t i = 0; i < f.bytes; ++i) {
    std::size_t at = f.bytes - 1 - i;
    unsigned add = i < 8 ? static_cast<unsigned>((offset >> (8 * i)) & 0xFF) : 0;
    unsigned sum = b[at] + add + carry;
    b[at] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  if (f.bytes == 4) return boost::asio::ip::address_v4({b[0], b[1], b[2], b[3]});
  return boost::asio::ip::address_v6(b);
}

std::optional<std::uint64_t> FakeIpPool::offset_of(const Family& f, const IpAddress& address) {
  if (!f.enabled || address.is_v6() != (f.bytes == 16)) return std::nullopt;
  auto b = bytes_of(address);
  // Every byte above the low eight must equal the base's; the low eight
  // give the offset (ranges are aligned, so no borrow crosses them).
  for (std::size_t i = 0; i + 8 < f.bytes; ++i)
    if (b[i] != f.base[i]) return std::nullopt;
  std::uint64_t got = 0, base = 0;
  for (std::size_t i = f.bytes >= 8 ? f.bytes - 8 : 0; i < f.bytes; ++i) {
    got = got << 8 | b[i];
    base = base << 8 | f.base[i];
  }
  if (got < base) return std::nullopt;
  std::uint64_t offset = got - base;
  if (offset == 0 || offset >= f.limit) return std::nullopt;
  return offset;
}

std::optional<FakeIpPool::Lease> FakeIpPool::address_for(std::string_view domain, bool v6) {
  std::lock_guard lock(mu_);
  Family& f = v6 ? v6_ : v4_;
  if (!f.enabled) return std::nullopt;
  std::string name = normal_name(domain);
  if (auto it = f.by_domain.find(name); it != f.by_domain.end()) {
    f.lru.splice(f.lru.begin(), f.lru, it->second);
    return Lease{it->second->address, false};
  }
  IpAddress address;
  if (f.next < f.limit) {
    address = at_offset(f, f.next++);
  } else {
    // Full: the least recently used domain gives its address up.
    auto& old = f.lru.back();
    address = old.address;
    f.by_domain.erase(old.domain);
    f.by_address.erase(old.address);
    f.lru.pop_back();
  }
  f.lru.push_front({name, address});
  f.by_domain[name] = f.lru.begin();
  f.by_address[address] = f.lru.begin();
  return Lease{address, true};
}

std::optional<std::string> FakeIpPool::domain_of(const IpAddress& address) const {
  std::lock_guard lock(mu_);
  const Family& f = family_of(address);
  auto it = f.by_address.find(address);
  if (it == f.by_address.end()) return std::nullopt;
  return it->second->domain;
}

bool FakeIpPool::contains_range(const IpAddress& address) const {
  const Family& f = family_of(address);
  if (!f.enabled) return false;
  auto b = bytes_of(address);
  for (unsigned bit = 0; bit < f.prefix; ++bit) {
    std::uint8_t m = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    if ((b[bit / 8] & m) != (f.base[bit / 8] & m)) return false;
  }
  return true;
}

std::vector<FakeIpEntry> FakeIpPool::entries() const {
  std::lock_guard lock(mu_);
  std::vector<FakeIpEntry> out;
  for (const Family* f : {&v4_, &v6_})
    for (auto it = f->lru.rbegin(); it != f->lru.rend(); ++it) out.push_back(*it);
  return out;
}

void FakeIpPool::restore(const std::vector<FakeIpEntry>& entries) {
  std::lock_guard lock(mu_);
  for (const auto& e : entries) {
    Family& f = family_of(e.address);
    auto offset = offset_of(f, e.address);
    std::string name = normal_name(e.domain);
    if (!offset || name.empty() || f.by_domain.contains(name) || f.by_address.contains(e.address)) continue;
    f.lru.push_front({name, e.address});
    f.by_domain[name] = f.lru.begin();
    f.by_address[e.address] = f.lru.begin();
    f.next = std::max(f.next, *offset + 1);
  }
}

}  // namespace tavik::engine::dns
