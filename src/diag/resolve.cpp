#include "diag/resolve.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "base/fd.h"
#include "base/files.h"
#include "base/strfmt.h"
#include "engine/dns/message.h"

namespace tavik::diag {
namespace {

namespace dns = engine::dns;
using SteadyClock = std::chrono::steady_clock;

// Waits in short slices so a stop request is seen while a resolver is silent.
base::Status waitReady(int fd, short events, SteadyClock::time_point deadline, std::stop_token stop) {
  while (true) {
    if (stop.stop_requested()) return base::fail("diag: DNS query cancelled");
    auto slice = std::min(deadline, SteadyClock::now() + std::chrono::milliseconds(100));
    if (base::wait_fd(fd, events, slice)) return base::ok();
    if (errno != ETIMEDOUT) return base::fail("diag: DNS over TCP: " + base::errno_text(errno));
    if (SteadyClock::now() >= deadline) return base::fail("diag: DNS over TCP: i/o timeout");
  }
}

base::Status sendAll(int fd, const dns::Bytes& bytes, SteadyClock::time_point deadline, std::stop_token stop) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (auto st = waitReady(fd, POLLOUT, deadline, stop); !st) return st;
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, base::kSendNoSignal | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) return base::fail("diag: DNS over TCP: " + base::errno_text(errno));
    sent += static_cast<std::size_t>(n);
  }
  return base::ok();
}

base::Status readExact(int fd, std::uint8_t* out, std::size_t len, SteadyClock::time_point deadline,
                       std::stop_token stop) {
  std::size_t got = 0;
  while (got < len) {
    if (auto st = waitReady(fd, POLLIN, deadline, stop); !st) return st;
    ssize_t n = ::recv(fd, out + got, len - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) return base::fail("diag: DNS over TCP: " + base::errno_text(errno));
    if (n == 0) return base::fail("diag: DNS over TCP: the resolver closed the connection", kBadDNSAnswer);
    got += static_cast<std::size_t>(n);
  }
  return base::ok();
}

base::Result<dns::Bytes> queryMessage(std::string_view fqdn, std::uint16_t id) {
  dns::Message q;
  q.id = id;
  q.flags = 0x0100;  // recursion desired
  std::string name(fqdn);
  if (!name.empty() && name.back() == '.') name.pop_back();
  q.questions.push_back({.name = name, .type = dns::kTypeA, .klass = dns::kClassIn});
  auto wire = dns::encode(q);
  if (!wire) return base::fail(wire.error().wrap("diag"));
  dns::Bytes framed{static_cast<std::uint8_t>(wire->size() >> 8), static_cast<std::uint8_t>(wire->size() & 0xFF)};
  framed.insert(framed.end(), wire->begin(), wire->end());
  return framed;
}

std::vector<std::string> addressesOf(const dns::Message& answer) {
  std::vector<std::string> out;
  for (const auto& rr : answer.answers) {
    if (rr.type != dns::kTypeA || rr.klass != dns::kClassIn || rr.data.size() != 4) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, rr.data.data(), text, sizeof text);
    out.emplace_back(text);
  }
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> queryA(std::stop_token stop, const httpclient::DialFunc& dial,
                                              const std::string& resolver, std::string_view fqdn, base::Random& rnd) {
  const auto deadline = SteadyClock::now() + kQueryDeadline;
  std::array<std::uint8_t, 2> id_bytes{};
  if (auto st = rnd.fill(id_bytes); !st) return base::fail(st.error().wrap("diag"));
  const auto id = static_cast<std::uint16_t>(id_bytes[0] << 8 | id_bytes[1]);
  auto query = queryMessage(fqdn, id);
  if (!query) return base::fail(query.error());

  auto conn = dial(httpclient::DialContext{.stop = stop, .deadline = deadline}, resolver, 53);
  if (!conn) return base::fail(conn.error());
  const int fd = conn->fd();
  if (auto st = sendAll(fd, *query, deadline, stop); !st) return base::fail(st.error());
  std::array<std::uint8_t, 2> len{};
  if (auto st = readExact(fd, len.data(), len.size(), deadline, stop); !st) return base::fail(st.error());
  dns::Bytes body(static_cast<std::size_t>(len[0] << 8 | len[1]));
  if (auto st = readExact(fd, body.data(), body.size(), deadline, stop); !st) return base::fail(st.error());
  auto answer = dns::parse(body);
  if (!answer)
    return base::fail(
        base::Error("diag: DNS answer from " + resolver + ": " + answer.error().message(), kBadDNSAnswer));
  if (answer->id != id) return base::fail("diag: DNS answer to another question", kOtherQuestion);
  return addressesOf(*answer);
}

base::Result<std::vector<std::string>> resolveThrough(std::stop_token stop, const httpclient::DialFunc& dial,
                                                      std::string_view host, base::Random& rnd) {
  std::string fqdn(host);
  if (fqdn.empty() || fqdn.back() != '.') fqdn += '.';
  // Too long, or a label the wire cannot hold (over 63 bytes, empty): refused
  // before anything is sent.
  if (fqdn.size() > dns::kMaxNameLen || !queryMessage(fqdn, 0)) {
    return base::fail(base::sprintf("diag: %q is not a DNS name", std::string(host)), kNotDNSName);
  }
  base::Error last;
  for (const auto& resolver : kPublicResolvers) {
    auto got = queryA(stop, dial, resolver, fqdn, rnd);
    if (got && !got->empty()) return got;
    last = got ? base::Error(base::sprintf("diag: %s has no address for %s", resolver, fqdn), kNoAddress) : got.error();
    if (stop.stop_requested()) break;
  }
  return base::fail(last);
}

}  // namespace tavik::diag
