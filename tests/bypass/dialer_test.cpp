// Interface-bound sockets: the option each platform needs, and real sockets on
// loopback and in network namespaces made by the test itself.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/strfmt.h"
#include "bypass/asio.h"
#include "bypass/bypass.h"
#include "bypass/curl.h"
#include "support/netns_thread.h"

namespace tavik::bypass {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> u32_bytes(std::uint32_t v) {
  std::vector<std::uint8_t> out(4);
  std::memcpy(out.data(), &v, 4);
  return out;
}

TEST(BindOption, PerPlatformAndFamily) {
  const Iface wifi{"en0", 6};
  const Iface eth{"eth0", 2};
  struct Case {
    const char* name;
    Platform platform;
    Iface iface;
    int family;
    SocketOption want;
  } cases[] = {
      {"macOS IPv4: IP_BOUND_IF", Platform::kMacOS, wifi, AF_INET, {0, 25, u32_bytes(6)}},
      {"macOS IPv6: IPV6_BOUND_IF", Platform::kMacOS, wifi, AF_INET6, {41, 125, u32_bytes(6)}},
      {"macOS large index", Platform::kMacOS, Iface{"en12", 70000}, AF_INET, {0, 25, u32_bytes(70000)}},
      {"Linux IPv4: SO_BINDTODEVICE by name",
       Platform::kLinux,
       eth,
       AF_INET,
       {SOL_SOCKET, SO_BINDTODEVICE, {'e', 't', 'h', '0'}}},
      {"Linux IPv6: the same option",
       Platform::kLinux,
       eth,
       AF_INET6,
       {SOL_SOCKET, SO_BINDTODEVICE, {'e', 't', 'h', '0'}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BindOption(c.platform, c.iface, c.family), c.want);
  }
}

TEST(Dial, NeedsAnInterfaceIndex) {
  for (int index : {0, -1}) {
    auto d = Dial("en0", index, 5s);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "bypass: \"en0\" has no interface index");
  }
  auto d = Dial("en0", 6, 5s, Platform::kMacOS);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->iface(), (Iface{"en0", 6}));
  EXPECT_EQ(d->timeout(), 5s);
}

std::string bound_device(int fd) {
  char name[IFNAMSIZ + 1] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "<error>";
  return std::string(name, strnlen(name, len));
}

// A TCP listener on a loopback address, port 0; `backlog` 0 with two queued
// connections makes further connects hang (the kernel drops their SYNs).
class Listener {
 public:
  explicit Listener(const char* ip = "127.0.0.1", int backlog = 16) {
    const bool v6 = std::strchr(ip, ':') != nullptr;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, ip, &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, ip, &a->sin_addr);
      len = sizeof *a;
    }
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, backlog) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    address_ = (v6 ? "[" + std::string(ip) + "]" : std::string(ip)) + ":" + std::to_string(port_);
  }
  ~Listener() {
    stop_ = true;
    if (server_.joinable()) server_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }

  // Answers every HTTP request with 204 until destroyed.
  void serve_http() {
    server_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string req;
        char buf[1024];
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        static constexpr char kReply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        (void)!::write(c, kReply, sizeof kReply - 1);
        ::close(c);
      }
    });
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

Dialer lo_dialer(std::chrono::milliseconds timeout = 2s) {
  return Dial("lo", static_cast<int>(::if_nametoindex("lo")), timeout).value();
}

TEST(Dialer, BindsEverySocketItOpens) {
  Listener v4;
  ASSERT_TRUE(v4.ok());
  auto dialer = lo_dialer();

  auto tcp = dialer.DialContext({}, "tcp", v4.address());
  ASSERT_TRUE(tcp) << tcp.error().message();
  EXPECT_EQ(bound_device(tcp->fd()), "lo");

  auto tcp4 = dialer.DialContext({}, "tcp4", "localhost:" + std::to_string(v4.port()));
  ASSERT_TRUE(tcp4) << tcp4.error().message();
  EXPECT_EQ(bound_device(tcp4->fd()), "lo");

  auto udp = dialer.DialContext({}, "udp", v4.address());
  ASSERT_TRUE(udp) << udp.error().message();
  EXPECT_EQ(bound_device(udp->fd()), "lo");

  Listener v6("::1");
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  auto tcp6 = dialer.DialContext({}, "tcp6", v6.address());
  ASSERT_TRUE(tcp6) << tcp6.error().message();
  EXPECT_EQ(bound_device(tcp6->fd()), "lo");
}

TEST(Dialer, BindFailureFailsTheDial) {
  Listener l;
  ASSERT_TRUE(l.ok());
  auto dialer = Dial("tavik-gone0", 999, 2s).value();
  auto conn = dialer.DialContext({}, "tcp", l.address());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "bypass: binding to \"tavik-gone0\": No such device");
}

TEST(Dialer, RefusesToApplyAnotherSystemsOption) {
  auto mac = Dial("en0", 1, 2s, Platform::kMacOS).value();
  Conn s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(s);
  auto st = mac.Control(s.fd());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "bypass: cannot bind to \"en0\": the dialer was made for another system");
  EXPECT_EQ(bound_device(s.fd()), "");
}

TEST(Dialer, RejectsBadNetworksAndAddresses) {
  auto dialer = lo_dialer();
  struct Case {
    const char* network;
    const char* address;
    const char* want;
  } cases[] = {
      {"sctp", "127.0.0.1:80", "dial sctp 127.0.0.1:80: unknown network"},
      {"tcp", "127.0.0.1", "dial tcp 127.0.0.1: bad address"},
      {"tcp", "127.0.0.1:", "dial tcp 127.0.0.1:: bad address"},
      {"tcp", ":80", "dial tcp :80: bad address"},
      {"tcp", "::1:80", "dial tcp ::1:80: bad address"},
      {"tcp", "[::1:80", "dial tcp [::1:80: bad address"},
      {"tcp", "[]:80", "dial tcp []:80: bad address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto conn = dialer.DialContext({}, c.network, c.address);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), c.want);
  }
}

// Two connections fill a backlog of 0 (Linux admits backlog + 1), so the next
// connect waits for an answer that never comes.
struct HangingListener {
  Listener l{"127.0.0.1", 0};
  std::vector<Conn> fillers;
  HangingListener() {
    auto plain = lo_dialer(300ms);
    for (int i = 0; i < 2; ++i) {
      auto c = plain.DialContext({}, "tcp", l.address());
      if (c) fillers.push_back(std::move(*c));
    }
  }
};

TEST(Dialer, TimeOutAndStop) {
  HangingListener hang;
  ASSERT_TRUE(hang.l.ok());

  auto quick = lo_dialer(200ms);
  auto started = std::chrono::steady_clock::now();
  auto timed_out = quick.DialContext({}, "tcp", hang.l.address());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "dial tcp " + hang.l.address() + ": i/o timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);

  auto patient = lo_dialer(0ms);  // no time-out: only the stop request ends it
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto stopped = patient.DialContext(stop.get_token(), "tcp", hang.l.address());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "dial tcp " + hang.l.address() + ": operation was canceled");
}

long curl_get(const std::string& url, const Dialer& dialer, CURLcode* code) {
  CURL* curl = curl_easy_init();
  long status = 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  EXPECT_TRUE(ApplyToCurl(curl, dialer));
  *code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status;
}

TEST(Dialer, CurlTransfersGoThroughTheHook) {
  Listener l;
  ASSERT_TRUE(l.ok());
  l.serve_http();
  const std::string url = "http://" + l.address() + "/generate_204";

  CURLcode code{};
  EXPECT_EQ(curl_get(url, lo_dialer(), &code), 204);
  EXPECT_EQ(code, CURLE_OK);

  // The hook's failure stops the transfer before anything is sent.
  auto gone = Dial("tavik-gone0", 999, 2s).value();
  curl_get(url, gone, &code);
  EXPECT_NE(code, CURLE_OK);
}

// The socket belongs to `io`, which must outlive it.
base::Result<boost::asio::ip::tcp::socket> asio_connect(boost::asio::io_context& io, const Dialer& dialer,
                                                        std::uint16_t port) {
  std::optional<base::Result<boost::asio::ip::tcp::socket>> out;
  std::vector<boost::asio::ip::tcp::endpoint> eps = {{boost::asio::ip::make_address("127.0.0.1"), port}};
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await AsyncConnect(dialer, eps)); },
      boost::asio::detached);
  io.run();
  io.restart();
  if (!out) return base::fail("coroutine did not finish");
  return std::move(*out);
}

TEST(Dialer, AsioSocketsAreBoundBeforeTheyConnect) {
  boost::asio::io_context io;
  Listener l;
  ASSERT_TRUE(l.ok());
  auto sock = asio_connect(io, lo_dialer(), l.port());
  ASSERT_TRUE(sock) << sock.error().message();
  EXPECT_EQ(bound_device(sock->native_handle()), "lo");

  auto failed = asio_connect(io, Dial("tavik-gone0", 999, 2s).value(), l.port());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "bypass: binding to \"tavik-gone0\": No such device");

  HangingListener hang;
  auto timed_out = asio_connect(io, lo_dialer(200ms), hang.l.port());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "dial tcp " + hang.l.address() + ": i/o timeout");
}

using testing::NetnsThread;

// A full tunnel holds the default route (a TUN device nobody reads, so what
// goes in is lost); the physical uplink's default route sits behind it. The
// server is reachable only through the uplink's gateway, in a second namespace.
TEST(Dialer, BypassesAFullTunnelInANetworkNamespace) {
  NetnsThread client, server;
  if (!client.ok() || !server.ok()) GTEST_SKIP() << "no network namespaces here: " << std::strerror(client.error());

  for (const auto& cmd :
       {std::string("link set lo up"),
        "link add uplink0 type veth peer name uplink1 netns " + std::to_string(server.tid()),
        std::string("addr add 10.77.0.1/24 dev uplink0"), std::string("link set uplink0 up"),
        std::string("tuntap add dev tun0 mode tun"), std::string("link set tun0 up"),
        std::string("addr add 10.8.0.2/24 dev tun0"), std::string("route add default dev tun0 metric 10"),
        std::string("route add default via 10.77.0.2 dev uplink0 metric 100")})
    ASSERT_EQ(client.ip(cmd), "");
  for (const char* cmd :
       {"link set lo up", "addr add 10.77.0.2/24 dev uplink1", "link set uplink1 up", "addr add 10.99.0.1/32 dev lo"})
    ASSERT_EQ(server.ip(cmd), "");
  auto site = server.run([] { return std::make_unique<Listener>("10.99.0.1"); });
  ASSERT_TRUE(site->ok());
  site->serve_http();

  client.run([&] {
    // Without the bypass the connection disappears into the tunnel.
    auto tunnel = Dial("tun0", static_cast<int>(::if_nametoindex("tun0")), 300ms).value();
    auto lost = tunnel.DialContext({}, "tcp", site->address());
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message(), "dial tcp " + site->address() + ": i/o timeout");

    auto dialer = For(3s);
    ASSERT_TRUE(dialer) << dialer.error().message();
    EXPECT_EQ(dialer->iface().Name, "uplink0");
    EXPECT_EQ(dialer->iface().Index, static_cast<int>(::if_nametoindex("uplink0")));

    {
      auto conn = dialer->DialContext({}, "tcp", site->address());
      ASSERT_TRUE(conn) << conn.error().message();
      EXPECT_EQ(bound_device(conn->fd()), "uplink0");
    }  // closed, so the one-at-a-time server moves on to the next request

    CURLcode code{};
    EXPECT_EQ(curl_get("http://" + site->address() + "/", *dialer, &code), 204);
    EXPECT_EQ(code, CURLE_OK);
  });
}

}  // namespace
}  // namespace tavik::bypass
