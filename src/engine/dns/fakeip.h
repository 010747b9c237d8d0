#pragma once
// FakeIpPool: the fake-address server's two-way map, domain <-> address, one
// per address family, each in its own range (e.g. 198.18.0.0/15 and
// fc00::/18). A domain asked for again gets its address again; a new domain
// takes the next unused address, and once the pool holds `capacity`
// domains the least recently used one gives its address up. The map is
// bounded by `capacity`, whatever the range's size. entries() and restore()
// carry it across a restart (the engine keeps it in its cache file). Safe to
// use from any thread.

#include <cstddef>
#include <cstdint>
#include <array>
#include <list>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "base/error.h"

namespace tavik::engine::dns {

using IpAddress = boost::asio::ip::address;

inline constexpr std::size_t kFakeIpCapacity = 4096;

struct FakeIpEntry {
  std::string domain;
  IpAddress address;
  friend bool operator==(const FakeIpEntry&, const FakeIpEntry&) = default;
};

class FakeIpPool {
 public:
  // Ranges in CIDR notation; an empty range leaves that family without fake
  // addresses (address_for then gives nullopt for it).
  [[nodiscard]] static base::Result<std::unique_ptr<FakeIpPool>> create(std::string_view inet4_range,
                                                                        std::string_view inet6_range,
                                                                        std::size_t capacity = kFakeIpCapacity);

  struct Lease {
    IpAddress address;
    bool fresh = false;  // the domain had no address (so the map changed)
  };
  // The address of `domain` (case and final dot ignored) in the IPv4 or IPv6 range.
  std::optional<Lease> address_for(std::string_view domain, bool v6);
  // The domain an address stands for, or nullopt for an address not handed out.
  std::optional<std::string> domain_of(const IpAddress& address) const;
  bool contains_range(const IpAddress& address) const;

  // Every entry, least recently used first.
  std::vector<FakeIpEntry> entries() const;
  // Takes entries (least recently used first) back in; an address outside
  // the ranges, past the capacity or already given out is skipped.
  void restore(const std::vector<FakeIpEntry>& entries);

 private:
  struct Family {
    bool enabled = false;
    std::array<std::uint8_t, 16> base{};
    std::size_t bytes = 4;
    unsigned prefix = 0;
    std::uint64_t limit = 0;  // offsets 1 .. limit-1 are handed out
    std::uint64_t next = 1;
    std::list<FakeIpEntry> lru;  // most recent first
    std::unordered_map<std::string, std::list<FakeIpEntry>::iterator> by_domain;
    std::map<IpAddress, std::list<FakeIpEntry>::iterator> by_address;
  };
  static base::Status init(Family& f, std::string_view range, bool v6, std::size_t capacity);
  static IpAddress at_offset(const Family& f, std::uint64_t offset);
  static std::optional<std::uint64_t> offset_of(const Family& f, const IpAddress& address);
  Family& family_of(const IpAddress& a) { return a.is_v6() ? v6_ : v4_; }
  const Family& family_of(const IpAddress& a) const { return a.is_v6() ? v6_ : v4_; }

  mutable std::mutex mu_;
  Family v4_, v6_;
};

}  // namespace tavik::engine::dns
