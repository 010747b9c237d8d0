// Real packets through the TUN device: what the routes send into it arrives
// on its descriptor, what is written there is delivered, and only the
// engine's sockets leave by the uplink.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "base/fd.h"
#include "netns_net.h"
#include "platform/tun/tun.h"

namespace tavik::tun {
namespace {

using testing::NetnsThread;
using namespace testnet;
using Bytes = std::vector<std::uint8_t>;

#define PKT_NEED_NETNS(ns) \
  if (!(ns).ok()) GTEST_SKIP() << "no network namespaces here: " << std::strerror((ns).error())

constexpr auto kWait = std::chrono::seconds(10);

// Reads packets off `fd` until one satisfies `want` or the deadline passes.
std::optional<Bytes> read_packet(int fd, const std::function<bool(const Bytes&)>& want) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (base::wait_fd(fd, POLLIN, deadline)) {
    Bytes buf(65536);
    auto n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    if (want(buf)) return buf;
  }
  return std::nullopt;
}

std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n % 2) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
std::uint16_t get16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }

std::string ipv4_text(const Bytes& b, std::size_t at) {
  char out[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, b.data() + at, out, sizeof out);
  return out;
}
std::string ipv6_text(const Bytes& b, std::size_t at) {
  char out[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, b.data() + at, out, sizeof out);
  return out;
}

sockaddr_in addr4(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}
sockaddr_in6 addr6(const char* ip, std::uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  ::inet_pton(AF_INET6, ip, &a.sin6_addr);
  return a;
}

Options full_tunnel(bool strict) {
  Options o;
  o.auto_route = true;
  o.strict_route = strict;
  o.auto_detect_interface = true;
  return o;
}

TEST(TunPackets, APingIntoTheTunnelIsReadAndTheAnswerWrittenBackIsDelivered) {
  NetnsThread client, server;
  PKT_NEED_NETNS(client);
  ASSERT_EQ(make_uplink(client, server), "");
  client.run([&] {
    auto dev = Device::open(full_tunnel(true), platform::system_runner());
    ASSERT_TRUE(dev) << dev.error().message();
    base::UniqueFd icmp(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    ASSERT_TRUE(icmp.valid()) << std::strerror(errno);

    const std::uint16_t id = 0x7a31, seq = 5;
    Bytes echo = {8, 0, 0, 0, 0, 0, 0, 0, 't', 'a', 'v', 'i', 'k'};
    put16(echo, 4, id);
    put16(echo, 6, seq);
    put16(echo, 2, checksum(echo.data(), echo.size()));
    auto dest = addr4(kDest4, 0);
    ASSERT_EQ(::sendto(icmp.get(), echo.data(), echo.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest),
              static_cast<ssize_t>(echo.size()))
        << std::strerror(errno);

    auto pkt = read_packet(dev->fd(), [&](const Bytes& p) {
      return p.size() >= 28 && (p[0] >> 4) == 4 && p[9] == IPPROTO_ICMP && get16(p, (p[0] & 15) * 4 + 4) == id;
    });
    ASSERT_TRUE(pkt) << "the echo request never reached the TUN descriptor";
    const std::size_t ihl = ((*pkt)[0] & 15) * 4;
    EXPECT_EQ(ipv4_text(*pkt, 12), "172.18.0.1");  // the device's own address is the source
    EXPECT_EQ(ipv4_text(*pkt, 16), kDest4);
    EXPECT_EQ((*pkt)[ihl], 8);  // echo request
    EXPECT_EQ(Bytes(pkt->begin() + ihl, pkt->end()), echo);
    EXPECT_EQ(checksum(pkt->data(), ihl), 0);

    // The answer, as the far side would send it, written into the device.
    Bytes reply = *pkt;
    std::copy(pkt->begin() + 16, pkt->begin() + 20, reply.begin() + 12);
    std::copy(pkt->begin() + 12, pkt->begin() + 16, reply.begin() + 16);
    reply[8] = 64;
    put16(reply, 10, 0);
    put16(reply, 10, checksum(reply.data(), ihl));
    reply[ihl] = 0;  // echo reply
    put16(reply, ihl + 2, 0);
    put16(reply, ihl + 2, checksum(reply.data() + ihl, reply.size() - ihl));
    ASSERT_EQ(::write(dev->fd(), reply.data(), reply.size()), static_cast<ssize_t>(reply.size()))
        << std::strerror(errno);

    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!answered && base::wait_fd(icmp.get(), POLLIN, deadline)) {
      Bytes got(2048);
      auto n = ::recv(icmp.get(), got.data(), got.size(), 0);
      if (n <= 0) break;
      got.resize(static_cast<std::size_t>(n));
      const std::size_t gihl = (got[0] & 15) * 4;
      answered = got.size() >= gihl + 8 && got[gihl] == 0 && get16(got, gihl + 4) == id &&
                 ipv4_text(got, 12) == kDest4 &&
                 Bytes(got.begin() + gihl + 8, got.end()) == Bytes(echo.begin() + 8, echo.end());
    }
    EXPECT_TRUE(answered) << "the reply written to the descriptor was not delivered to the pinging socket";
    EXPECT_TRUE(dev->close());
  });
}

// How a test socket is made.
enum class Kind { kPlain, kMarked, kBound };
// Where its datagram went.
enum class Way { kTun, kUplink, kRefused };

const char* kind_name(Kind k) { return k == Kind::kPlain ? "plain" : k == Kind::kMarked ? "marked" : "bound"; }

TEST(TunPackets, OnlyTheEnginesSocketsLeaveByTheUplink) {
  NetnsThread client, server;
  PKT_NEED_NETNS(client);
  ASSERT_EQ(make_uplink(client, server), "");
  const std::uint16_t port = 40123;
  // The destinations' receiving sockets, one per family, in the server's namespace.
  struct Sink {
    base::UniqueFd v4, v6;
    bool bound = false;
  };
  auto sink = server.run([&] {
    Sink s{base::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
           base::UniqueFd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0))};
    auto a4 = addr4(kDest4, port);
    auto a6 = addr6(kDest6, port);
    s.bound = ::bind(s.v4.get(), reinterpret_cast<sockaddr*>(&a4), sizeof a4) == 0 &&
              ::bind(s.v6.get(), reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
    return s;
  });
  ASSERT_TRUE(sink.bound);

  struct Case {
    bool strict;
    Kind kind;
    bool ipv6;
    Way want;
  };
  const Case cases[] = {
      {false, Kind::kPlain, false, Way::kTun},     {false, Kind::kPlain, true, Way::kTun},
      {false, Kind::kMarked, false, Way::kUplink}, {false, Kind::kMarked, true, Way::kUplink},
      {false, Kind::kBound, false, Way::kUplink},  {false, Kind::kBound, true, Way::kUplink},
      {true, Kind::kPlain, false, Way::kTun},      {true, Kind::kPlain, true, Way::kTun},
      {true, Kind::kMarked, false, Way::kUplink},  {true, Kind::kMarked, true, Way::kUplink},
      {true, Kind::kBound, false, Way::kRefused},  {true, Kind::kBound, true, Way::kRefused},
  };
  for (bool strict : {false, true}) {
    client.run([&] {
      auto dev = Device::open(full_tunnel(strict), platform::system_runner());
      ASSERT_TRUE(dev) << dev.error().message();
      int n = 0;
      for (const auto& c : cases) {
        if (c.strict != strict) continue;
        const std::string what =
            std::string(strict ? "strict " : "") + kind_name(c.kind) + (c.ipv6 ? " IPv6" : " IPv4");
        const std::string payload = "datagram " + std::to_string(++n) + (strict ? " strict" : "");
        base::UniqueFd s(::socket(c.ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(s.valid());
        if (c.kind == Kind::kMarked) {
          ASSERT_TRUE(mark_engine_socket(s.get()));
        }
        if (c.kind == Kind::kBound) {
          const auto& name = dev->physical_interface();
          ASSERT_EQ(::setsockopt(s.get(), SOL_SOCKET, SO_BINDTODEVICE, name.data(), name.size()), 0);
        }
        auto a4 = addr4(kDest4, port);
        auto a6 = addr6(kDest6, port);
        auto sent =
            c.ipv6 ? ::sendto(s.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a6), sizeof a6)
                   : ::sendto(s.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
        const int err = errno;
        if (c.want == Way::kRefused) {
          // IPv6 stops at the fence rule; IPv4 sends a bound socket's datagram
          // "on link" when routing fails, and the nftables fence drops it.
          EXPECT_EQ(sent, -1) << what;
          EXPECT_EQ(err, c.ipv6 ? ENETUNREACH : EPERM) << what << ": " << std::strerror(err);
          continue;
        }
        ASSERT_EQ(sent, static_cast<ssize_t>(payload.size())) << what << ": " << std::strerror(err);
        if (c.want == Way::kTun) {
          auto pkt = read_packet(dev->fd(), [&](const Bytes& p) {
            return p.size() >= payload.size() &&
                   std::equal(payload.rbegin(), payload.rend(), p.rbegin());  // the payload ends the packet
          });
          ASSERT_TRUE(pkt) << what << ": never reached the TUN descriptor";
          EXPECT_EQ((*pkt)[0] >> 4, c.ipv6 ? 6 : 4) << what;
          EXPECT_EQ(c.ipv6 ? (*pkt)[6] : (*pkt)[9], IPPROTO_UDP) << what;
          EXPECT_EQ(c.ipv6 ? ipv6_text(*pkt, 8) : ipv4_text(*pkt, 12), c.ipv6 ? "fdfe:dcba:9876::1" : "172.18.0.1")
              << what;
          continue;
        }
        // By the uplink: the server receives it from the uplink's address.
        int fd = c.ipv6 ? sink.v6.get() : sink.v4.get();
        ASSERT_TRUE(base::wait_fd(fd, POLLIN, std::chrono::steady_clock::now() + kWait)) << what << ": not received";
        char buf[256];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        auto got = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        ASSERT_GT(got, 0) << what;
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(got)), payload) << what;
        char host[INET6_ADDRSTRLEN] = {};
        if (from.ss_family == AF_INET6)
          ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, host, sizeof host);
        else
          ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, host, sizeof host);
        EXPECT_EQ(std::string(host), c.ipv6 ? "fd77::1" : "10.77.0.1") << what;
      }
      EXPECT_TRUE(dev->close());
    });
  }
}

}  // namespace
}  // namespace tavik::tun
