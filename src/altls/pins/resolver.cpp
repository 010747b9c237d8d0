#include "altls/pins/resolver.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <fcntl.h>

#include "altls/pins/dns.h"
#include "altls/pins/errors.h"
#include "base/hex.h"
#include "base/strfmt.h"
#include "base/text.h"

namespace tavik::altls::pins {

namespace {

using ResolverSteady = std::chrono::steady_clock;
constexpr std::size_t kResolverTlsaFixed = 3;
constexpr std::size_t kResolverNameLimit = 256;  // a query name text this long cannot be a DNS name

// Waits for `events` on `fd` in short slices so that a stop request is seen;
// false with errno ETIMEDOUT at the deadline, ECANCELED on a stop request.
bool resolver_wait(const Context& ctx, int fd, short events) {
  constexpr std::chrono::milliseconds kSlice{100};
  for (;;) {
    if (ctx.stop.stop_requested()) {
      errno = ECANCELED;
      return false;
    }
    const auto now = ResolverSteady::now();
    if (now >= ctx.deadline) {
      errno = ETIMEDOUT;
      return false;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(ctx.deadline - now);
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool resolver_context_done(const Context& ctx) {
  return ctx.stop.stop_requested() || ResolverSteady::now() >= ctx.deadline;
}

std::string resolver_errno_text(int err) {
  if (err == ETIMEDOUT) return "i/o timeout";
  if (err == ECANCELED) return "the lookup was cancelled";
  return std::error_code(err, std::generic_category()).message();
}

// host and port of "host:port" or "[v6]:port".
bool resolver_split(std::string_view addr, std::string& host, std::string& port) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size()) return false;
  std::string_view h = addr.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) return false;
  host = std::string(h);
  port = std::string(addr.substr(colon + 1));
  return true;
}

base::Result<base::UniqueFd> resolver_system_dial(const Context& ctx, std::string_view address) {
  std::string host;
  std::string port;
  if (!resolver_split(address, host, port)) return base::fail(base::sprintf("address %q has no port", address));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return base::fail(base::sprintf("lookup %s: %s", host, ::gai_strerror(rc)));
  }
  std::string last = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    base::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      last = resolver_errno_text(errno);
      continue;
    }
    int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      if (!resolver_wait(ctx, fd.get(), POLLOUT)) {
        last = resolver_errno_text(errno);
        if (errno == ETIMEDOUT || errno == ECANCELED) break;
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc == 0) {
      ::freeaddrinfo(found);
      return fd;
    }
    last = resolver_errno_text(errno);
  }
  ::freeaddrinfo(found);
  return base::fail(base::sprintf("dial tcp %s: %s", address, last));
}

base::Status resolver_write_all(const Context& ctx, int fd, std::span<const std::uint8_t> bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, base::kSendNoSignal);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!resolver_wait(ctx, fd, POLLOUT)) return base::fail(resolver_errno_text(errno));
      continue;
    }
    return base::fail(resolver_errno_text(errno));
  }
  return base::ok();
}

base::Status resolver_read_exact(const Context& ctx, int fd, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::recv(fd, out.data() + got, out.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return base::fail(got == 0 ? "EOF" : "unexpected EOF");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!resolver_wait(ctx, fd, POLLIN)) return base::fail(resolver_errno_text(errno));
      continue;
    }
    return base::fail(resolver_errno_text(errno));
  }
  return base::ok();
}

}  // namespace

base::Result<std::vector<std::uint8_t>> dns_exchange(const Context& ctx, const std::string& addr, const DialFunc& dial,
                                                     std::span<const std::uint8_t> query) {
  if (addr.empty()) return base::fail("no resolver address is configured");
  Context limited{ctx.stop, std::min(ctx.deadline, ResolverSteady::now() + kResolverTimeout)};
  auto conn = dial ? dial(limited, "tcp", addr) : resolver_system_dial(limited, addr);
  if (!conn) return base::fail(wrapf(ErrResolverDown, "%w: cannot reach the zarn resolver: %v", conn.error()));
  const int fd = conn->get();
  // The dialer may hand back a blocking socket: every wait below is a poll.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  std::vector<std::uint8_t> framed;
  framed.reserve(query.size() + 2);
  framed.push_back(static_cast<std::uint8_t>(query.size() >> 8));
  framed.push_back(static_cast<std::uint8_t>(query.size() & 0xff));
  framed.insert(framed.end(), query.begin(), query.end());
  if (auto sent = resolver_write_all(limited, fd, framed); !sent) {
    return base::fail(wrapf(ErrResolverDown, "%w: writing the DNS query: %v", sent.error()));
  }
  std::array<std::uint8_t, 2> prefix{};
  if (auto got = resolver_read_exact(limited, fd, prefix); !got) {
    return base::fail(wrapf(ErrResolverDown, "%w: reading the DNS answer: %v", got.error()));
  }
  const std::size_t length = static_cast<std::size_t>(prefix[0]) << 8 | prefix[1];
  if (length == 0) {
    const base::Error implausible(base::sprintf("implausible answer length %d", length));
    return base::fail(wrapf(ErrResolverDown, "%w: reading the DNS answer: %v", implausible));
  }
  std::vector<std::uint8_t> answer(length);
  if (auto got = resolver_read_exact(limited, fd, answer); !got) {
    return base::fail(wrapf(ErrResolverDown, "%w: reading the DNS answer: %v", got.error()));
  }
  return answer;
}

base::Result<PinSet> pins_from_answer(std::span<const std::uint8_t> answer, std::string_view qname) {
  DnsReader reader(answer);
  auto header = reader.header();
  if (!header) return base::fail(wrapf(ErrNoPin, "%w: malformed DNS answer: %v", header.error()));
  if (header->rcode() == kRcodeNameError) return base::fail(error(ErrNameUnknown));
  if (header->rcode() != 0)
    return base::fail(wrapf(ErrNoPin, "%w: the resolver answered %v", rcode_name(header->rcode())));
  if (auto skipped = reader.skip_questions(); !skipped) {
    return base::fail(wrapf(ErrNoPin, "%w: malformed question section: %v", skipped.error()));
  }
  std::vector<std::string> texts;
  std::optional<std::uint32_t> min_ttl;
  for (;;) {
    auto record = reader.next_answer();
    if (!record) return base::fail(wrapf(ErrNoPin, "%w: malformed answer section: %v", record.error()));
    if (!*record) break;
    const DnsRecordHeader& r = **record;
    if (r.type != kTypeTLSA || r.klass != kClassIN || !base::iequals(r.name, qname)) continue;
    auto data = reader.record_data();
    if (!data) return base::fail(wrapf(ErrNoPin, "%w: malformed TLSA record: %v", data.error()));
    min_ttl = std::min(min_ttl.value_or(r.ttl), r.ttl);
    if (data->size() <= kResolverTlsaFixed) continue;
    texts.push_back(base::sprintf("%d %d %d %s", (*data)[0], (*data)[1], (*data)[2],
                                  base::hex_encode(data->subspan(kResolverTlsaFixed))));
  }
  PinSet set = NewPinSet(texts);
  set.ttl = std::chrono::seconds(min_ttl.value_or(0));
  return set;
}

base::Result<std::string> addr_from_answer(std::span<const std::uint8_t> answer, std::string_view name) {
  DnsReader reader(answer);
  auto header = reader.header();
  if (!header) return base::fail(wrapf(ErrResolverDown, "%w: malformed DNS answer: %v", header.error()));
  if (header->rcode() != 0) {
    return base::fail(wrapf(ErrUnreachable, "%w: the resolver answered %v for %s", rcode_name(header->rcode()), name));
  }
  if (auto skipped = reader.skip_questions(); !skipped) {
    return base::fail(wrapf(ErrResolverDown, "%w: malformed question section: %v", skipped.error()));
  }
  for (;;) {
    auto record = reader.next_answer();
    if (!record) return base::fail(wrapf(ErrResolverDown, "%w: malformed answer section: %v", record.error()));
    if (!*record) break;
    if ((*record)->type != kTypeA) continue;
    auto data = reader.record_data();
    if (data && data->size() != 4) {
      data = base::fail(base::sprintf("A record data is %d bytes, want 4", data->size()));
    }
    if (!data) return base::fail(wrapf(ErrResolverDown, "%w: malformed A record: %v", data.error()));
    const auto& d = *data;
    return with_port_443(base::sprintf("%d.%d.%d.%d", d[0], d[1], d[2], d[3]));
  }
  return base::fail(wrapf(ErrUnreachable, "%w: %s has no address", name));
}

base::Clock::time_point ResolverPins::now() const { return Now ? Now() : base::real_clock().now(); }

base::Result<PinSet> ResolverPins::PinsFor(const Context& ctx, std::string_view raw) {
  const std::string name = hostOnly(raw);
  if (name.empty()) return base::fail(wrapf(ErrNoPin, "%w: empty name"));
  for (;;) {
    if (auto hit = cache.lookup(name, now())) return *hit;
    auto flight = pin_flights_.run(name, [&] {
      return Flight<PinSet>{query_pins(ctx, name), resolver_context_done(ctx)};
    });
    if (!flight.cut_short || resolver_context_done(ctx)) return flight.result;
  }
}

base::Result<PinSet> ResolverPins::query_pins(const Context& ctx, const std::string& name) {
  const std::string qname = "_443._tcp." + name + ".";
  if (qname.size() >= kResolverNameLimit) return base::fail(wrapf(ErrNoPin, "%w: %q is not a usable name", qname));
  auto query = build_dns_query(qname, kTypeTLSA);
  if (!query) return base::fail(wrapf(ErrNoPin, "%w: %v", query.error()));
  auto answer = dns_exchange(ctx, Addr, Dial, *query);
  if (!answer) return base::fail(answer.error());
  auto set = pins_from_answer(*answer, qname);
  if (!set) return set;
  cache.insert(name, *set, set->ttl, now());
  return set;
}

base::Result<std::string> ResolverPins::AddrFor(const Context& ctx, std::string_view raw) {
  const std::string name = hostOnly(raw);
  if (name.empty()) return base::fail(wrapf(ErrUnreachable, "%w: empty name"));
  for (;;) {
    auto flight = addr_flights_.run(name, [&] {
      return Flight<std::string>{query_addr(ctx, name), resolver_context_done(ctx)};
    });
    if (!flight.cut_short || resolver_context_done(ctx)) return flight.result;
  }
}

base::Result<std::string> ResolverPins::query_addr(const Context& ctx, const std::string& name) {
  const std::string qname = name + ".";
  if (qname.size() >= kResolverNameLimit)
    return base::fail(wrapf(ErrUnreachable, "%w: %q is not a usable name", qname));
  auto query = build_dns_query(qname, kTypeA);
  if (!query) return base::fail(wrapf(ErrUnreachable, "%w: %v", query.error()));
  auto answer = dns_exchange(ctx, Addr, Dial, *query);
  if (!answer) return base::fail(answer.error());
  return addr_from_answer(*answer, name);
}

}  // namespace tavik::altls::pins
