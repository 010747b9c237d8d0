#pragma once
// Idle verified origin connections, kept per site name so that a page's many
// requests reuse one verified TLS connection. A connection is kept at most
// `idle_limit` after its last answer (the clock is injected) and only while
// the site's pins are those it was verified against: a new set of pins drops
// every idle connection of that name.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "altls/bridge/origin.h"
#include "altls/pins/pinset.h"
#include "base/clock.h"

namespace tavik::altls::bridge {

class OriginPool {
 public:
  explicit OriginPool(base::Clock& clock, std::size_t per_site = 4,
                      std::chrono::nanoseconds idle_limit = std::chrono::seconds(90))
      : clock_(clock), per_site_(per_site), idle_limit_(idle_limit) {}

  // The most recently returned idle connection of `name` verified against
  // `pins`, or null. Expired ones, and all of them when the pins differ, go.
  std::unique_ptr<OriginStream> take(std::string_view name, const pins::PinSet& pins);

  // Keeps a connection whose last exchange ended cleanly; beyond the limit per
  // site the oldest idle one goes.
  void put(std::string_view name, const pins::PinSet& pins, std::unique_ptr<OriginStream> conn);

  std::size_t idle_count(std::string_view name);

 private:
  struct IdleConn {
    std::unique_ptr<OriginStream> stream;
    base::Clock::time_point since;
  };
  struct Site {
    std::vector<std::string> digests;  // the pins the connections were verified against
    std::vector<IdleConn> idle;        // oldest first
  };
  void prune(Site& site, base::Clock::time_point now);

  base::Clock& clock_;
  const std::size_t per_site_;
  const std::chrono::nanoseconds idle_limit_;
  std::mutex mu_;
  std::map<std::string, Site, std::less<>> sites_;
};

}  // namespace tavik::altls::bridge
