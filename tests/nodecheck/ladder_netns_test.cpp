// The probes and the ladder against real TLS sites in a network namespace of
// their own, with nftables producing the failures a censoring network does.
//
// client namespace  veth 10.213.0.1 <-> 10.213.0.2  site namespace
// Every site lives on its own address on the site namespace's loopback and is
// routed through the veth; nothing else is reachable from the client side.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "nodecheck/nodecheck.h"
#include "support/netns_thread.h"
#include "support/tls_site.h"

namespace tavik::nodecheck {
namespace {

using namespace std::chrono_literals;

// Short enough to keep the test quick; a dropped packet is a time-out whatever
// its length, and a site next door answers in well under it.
constexpr auto kProbeTimeout = 1s;

// A TLS site on one address, port 443, serving one connection at a time.
class Site {
 public:
  enum class Behaviour {
    kServe,        // completes the handshake
    kAlert,        // answers the ClientHello with a handshake_failure alert
    kCloseAtOnce,  // accepts the connection and closes it
  };

  // Call on the site namespace's thread: the listening socket is made there.
  Site(const std::string& ip, Behaviour behaviour)
      : behaviour_(behaviour), ctx_(testing::self_signed_server_context("site.test")) {
    listener_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(443);
    ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!ctx_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener_.get(), 8) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    SSL_CTX_set_client_hello_cb(ctx_.get(), &Site::on_client_hello, this);
    thread_ = std::thread([this] { serve(); });
  }
  ~Site() {
    ::shutdown(listener_.get(), SHUT_RDWR);  // wakes accept()
    if (thread_.joinable()) thread_.join();
  }
  const std::string& error() const { return error_; }
  // The server names the site has seen, one per ClientHello ("" for none).
  std::vector<std::string> names() const {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  static int on_client_hello(SSL* ssl, int* alert, void* arg) {
    auto* self = static_cast<Site*>(arg);
    std::string name = testing::client_hello_server_name(ssl);
    {
      std::lock_guard lock(self->mu_);
      self->names_.push_back(name);
    }
    if (self->behaviour_ != Behaviour::kAlert) return SSL_CLIENT_HELLO_SUCCESS;
    *alert = SSL_AD_HANDSHAKE_FAILURE;
    return SSL_CLIENT_HELLO_ERROR;
  }

  void serve() {
    for (;;) {
      base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) return;
      timeval tv{2, 0};
      ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (behaviour_ != Behaviour::kCloseAtOnce) {
        SSL* ssl = SSL_new(ctx_.get());
        SSL_set_fd(ssl, conn.get());
        SSL_accept(ssl);
        SSL_free(ssl);
      }
      // A FIN, not a reset: stop sending, then read until the client is done,
      // so no unread bytes turn the close into a reset.
      ::shutdown(conn.get(), SHUT_WR);
      char buf[4096];
      while (::recv(conn.get(), buf, sizeof buf, 0) > 0) {}
    }
  }

  Behaviour behaviour_;
  testing::SslCtxPtr ctx_;
  base::UniqueFd listener_;
  std::string error_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

// Addresses on the site side: the reference tiers, then one per failure.
constexpr const char* kForeignA = "10.213.1.1";
constexpr const char* kForeignB = "10.213.1.2";
constexpr const char* kDomesticA = "10.213.2.1";
constexpr const char* kStateA = "10.213.3.1";
constexpr const char* kDropped = "10.213.4.1";
constexpr const char* kResetAfterConnect = "10.213.4.2";
constexpr const char* kHostUnreachable = "10.213.4.3";
constexpr const char* kNoListener = "10.213.4.4";
constexpr const char* kAlerting = "10.213.4.5";
constexpr const char* kClosing = "10.213.4.6";

std::string at443(const char* ip) { return std::string(ip) + ":443"; }

// The failures that hold for the whole test, and a chain the regimes fill.
const std::string kBaseRules = std::string(R"(
table inet censor {
  chain input {
    type filter hook input priority 0; policy accept;
    ip daddr )") + kDropped + R"( drop
    ip daddr )" + kResetAfterConnect +
                               R"( tcp flags & psh == psh reject with tcp reset
    ip daddr )" + kHostUnreachable +
                               R"( reject with icmp type host-unreachable
    jump regime
  }
  chain regime {
  }
}
)";

class LadderNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sites write with OpenSSL's plain socket writes; a client that reset
    // the connection must not kill the test binary.
    std::signal(SIGPIPE, SIG_IGN);
    if (!client_.ok() || !sites_.ok())
      GTEST_SKIP() << "cannot make network namespaces here (unshare: " << std::strerror(client_.error()) << ")";
    for (const auto& cmd : {std::string("link set lo up"),
                            "link add diag0 type veth peer name diag1 netns " + std::to_string(sites_.tid()),
                            std::string("addr add 10.213.0.1/24 dev diag0"), std::string("link set diag0 up"),
                            std::string("route add 10.213.0.0/16 via 10.213.0.2")})
      ASSERT_EQ(client_.ip(cmd), "");
    for (const auto& cmd : {"link set lo up", "addr add 10.213.0.2/24 dev diag1", "link set diag1 up"})
      ASSERT_EQ(sites_.ip(cmd), "");
    for (const char* ip : {kForeignA, kForeignB, kDomesticA, kStateA, kDropped, kResetAfterConnect, kHostUnreachable,
                           kNoListener, kAlerting, kClosing})
      ASSERT_EQ(sites_.ip(std::string("addr add ") + ip + "/32 dev lo"), "");
    ASSERT_EQ(sites_.nft(kBaseRules), "");

    using B = Site::Behaviour;
    const std::pair<const char*, B> plan[] = {
        {kForeignA, B::kServe},        {kForeignB, B::kServe}, {kDomesticA, B::kServe},
        {kStateA, B::kServe},          {kDropped, B::kServe},  {kResetAfterConnect, B::kServe},
        {kHostUnreachable, B::kServe}, {kAlerting, B::kAlert}, {kClosing, B::kCloseAtOnce},
    };
    for (const auto& [ip, behaviour] : plan) {
      auto site = sites_.run([ip, behaviour] { return std::make_unique<Site>(ip, behaviour); });
      ASSERT_EQ(site->error(), "") << ip;
      site_at_[ip] = site.get();
      owned_.push_back(std::move(site));
    }
  }

  void set_regime(const std::string& rules) { ASSERT_EQ(sites_.nft("flush chain inet censor regime\n" + rules), ""); }

  template <class F>
  auto from_client(F f) {
    return client_.run(std::move(f));
  }

  testing::NetnsThread client_, sites_;
  std::map<std::string, Site*> site_at_;
  std::vector<std::unique_ptr<Site>> owned_;
};

TEST_F(LadderNetns, EachFailureKindIsClassified) {
  struct Case {
    std::string_view name;
    std::string address;
    std::string_view want_stage, want_mode;
  };
  const Case cases[] = {
      {"site answers", at443(kForeignA), "tls", "ok"},
      {"dropped packets", at443(kDropped), "none", "timeout"},
      {"reset once data flows", at443(kResetAfterConnect), "tcp", "reset"},
      {"host unreachable", at443(kHostUnreachable), "none", "unreachable"},
      {"closed port", at443(kNoListener), "none", "refused"},
      {"no route at all", "198.18.0.1:443", "none", "unreachable"},
      {"TLS alert", at443(kAlerting), "tcp", "tls_alert"},
      {"closed after accepting", at443(kClosing), "tcp", "closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = from_client([&] { return TLSHandshake({}, {}, c.address, "site.test", kProbeTimeout); });
    EXPECT_EQ(r.Stage, c.want_stage);
    EXPECT_EQ(r.Mode, c.want_mode);
    EXPECT_EQ(r.ServerName, "site.test");
    EXPECT_EQ(r.Err.has_value(), c.want_mode != "ok");
  }

  // The plain TCP probe stops at the connection.
  const Case tcp_cases[] = {
      {"TCP: site answers", at443(kResetAfterConnect), "tcp", "ok"},
      {"TCP: closed port", at443(kNoListener), "none", "refused"},
      {"TCP: dropped", at443(kDropped), "none", "timeout"},
  };
  for (const auto& c : tcp_cases) {
    SCOPED_TRACE(c.name);
    auto r = from_client([&] { return TCP({}, {}, c.address, kProbeTimeout); });
    EXPECT_EQ(r.Stage, c.want_stage);
    EXPECT_EQ(r.Mode, c.want_mode);
    EXPECT_EQ(r.ServerName, "");
  }
}

TEST_F(LadderNetns, ServerNameIsSentOnlyWhenGiven) {
  auto named = from_client([] { return TLSHandshake({}, {}, at443(kForeignB), "www.example.test", kProbeTimeout); });
  auto bare = from_client([] { return TLSHandshake({}, {}, at443(kForeignB), "", kProbeTimeout); });
  EXPECT_EQ(named.Stage, "tls");
  EXPECT_EQ(bare.Stage, "tls");
  EXPECT_EQ(bare.Mode, "ok");
  EXPECT_EQ(bare.ServerName, "");
  EXPECT_EQ(site_at_[kForeignB]->names(), (std::vector<std::string>{"www.example.test", ""}));
}

TEST_F(LadderNetns, UnresolvableNameAndCancelledCaller) {
  auto r = from_client([] { return TLSHandshake({}, {}, "no-such-site.invalid:443", "x", kProbeTimeout); });
  EXPECT_EQ(r.Stage, "none");
  EXPECT_EQ(r.Mode, "dns");

  std::stop_source cancelled;
  cancelled.request_stop();
  auto stopped = from_client([&] { return TCP({cancelled.get_token(), {}}, {}, at443(kDropped), 30s); });
  EXPECT_EQ(stopped.Stage, "none");
  EXPECT_EQ(stopped.Mode, "other");
}

TEST_F(LadderNetns, AllowListRegimes) {
  const std::vector<Target> targets = {
      {"foreign", at443(kForeignA), "foreign.test"},
      {"domestic", at443(kDomesticA), "domestic.test"},
      {"state", at443(kStateA), "state.test"},
  };
  const std::string drop_foreign = "add rule inet censor regime ip daddr 10.213.1.0/24 drop\n";
  const std::string drop_domestic = "add rule inet censor regime ip daddr 10.213.2.0/24 drop\n";
  const std::string reset_state =
      "add rule inet censor regime ip daddr 10.213.3.0/24 tcp flags & psh == psh reject with tcp reset\n";
  struct Case {
    std::string_view name;
    std::string rules;
    std::vector<std::string> want_modes;  // foreign, domestic, state
    std::string_view want;
  };
  const Case cases[] = {
      {"open network", "", {"ok", "ok", "ok"}, "network_fine"},
      {"broad allow-list", drop_foreign, {"timeout", "ok", "ok"}, "allowlist_broad"},
      {"narrow allow-list", drop_foreign + drop_domestic, {"timeout", "timeout", "ok"}, "allowlist_narrow"},
      {"nothing answers",
       drop_foreign + drop_domestic + reset_state,
       {"timeout", "timeout", "reset"},
       "connection_broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_regime(c.rules);
    // The ladder dials through the function it is given, one target after another.
    std::vector<std::string> dialed;
    DialFunc dial = [&](const Context& ctx, std::string_view network, std::string_view address) {
      dialed.emplace_back(address);
      return system_dial(ctx, network, address);
    };
    auto results = from_client([&] { return RunLadder({}, dial, targets, kProbeTimeout); });
    EXPECT_EQ(dialed, (std::vector<std::string>{targets[0].Host, targets[1].Host, targets[2].Host}));
    ASSERT_EQ(results.size(), 3u);
    std::vector<std::string> modes;
    for (const auto& tier : {"foreign", "domestic", "state"}) {
      ASSERT_EQ(results[tier].size(), 1u);
      modes.push_back(results[tier][0].Mode);
      EXPECT_EQ(results[tier][0].ServerName, std::string(tier) + ".test");
    }
    EXPECT_EQ(modes, c.want_modes);
    EXPECT_EQ(Read(results), c.want);
  }
}

}  // namespace
}  // namespace tavik::nodecheck
