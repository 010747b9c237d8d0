// Session resumption against openssl s_server (-www reports "Reused" or
// "New" for each connection): a ticket from one connection resumes the next
// for every browser profile, the certificate is not checked again on a
// resumed session but is in full when the server refuses the ticket, each
// ticket goes out once, an expired ticket is not offered, contexts that must
// not resume never send pre_shared_key, and the ticket cache stays bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "engine/tls13/client.h"
#include "engine/tls13/errors.h"
#include "engine/tls13/session.h"
#include "peers.h"
#include "seeded_random.h"
#include "support/temp_dir.h"

namespace tavik::engine::tls13 {
namespace {

using namespace std::chrono_literals;
using test::Connection;
using test::KeyKind;
using test::Pki;
using test::SServer;
using test::TrustOnly;

constexpr std::string_view kPeer = "127.0.0.1:4433";

std::vector<Extension> resume_extensions_of(const Bytes& hello) {
  auto parsed = parse_client_hello(ByteView(hello).subspan(4));
  if (!parsed) throw std::runtime_error(parsed.error().message());
  return parsed->extensions;
}

std::vector<std::string> resume_type_names(const Bytes& hello) {
  std::vector<std::string> out;
  for (const auto& e : resume_extensions_of(hello))
    out.push_back(is_grease(e.type) ? "GREASE" : std::to_string(e.type));
  return out;
}

// The identity of the hello's pre_shared_key, empty without one.
Bytes resume_identity_of(const Bytes& hello) {
  for (const auto& e : resume_extensions_of(hello)) {
    if (e.type != ext::kPreSharedKey) continue;
    Reader r(e.data);
    ByteView identities, identity;
    if (!r.vec(2, identities)) break;
    Reader i(identities);
    if (!i.vec(2, identity)) break;
    return Bytes(identity.begin(), identity.end());
  }
  return {};
}

bool resume_has_psk(const Bytes& hello) {
  auto exts = resume_extensions_of(hello);
  return std::any_of(exts.begin(), exts.end(), [](const Extension& e) { return e.type == ext::kPreSharedKey; });
}

// One connection to an s_server -www: the handshake, a request, the page.
struct WwwVisit {
  base::Status status;
  std::string page;
};

WwwVisit resume_visit(Client& client, int port) {
  Connection conn(port);
  WwwVisit v;
  v.status = conn.handshake(client);
  if (!v.status) return v;
  v.status = conn.send(client, as_bytes("GET / HTTP/1.0\r\n\r\n"));
  if (!v.status) return v;
  v.status = conn.pump(client, [&] {
    return std::string(conn.received.begin(), conn.received.end()).find("</HTML>") != std::string::npos;
  });
  v.page.assign(conn.received.begin(), conn.received.end());
  return v;
}

std::vector<std::string> www_args(std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-tls1_3", "-www", "-naccept", "16"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::shared_ptr<const Context> resume_context(const std::string& fingerprint, base::Clock* clock = nullptr,
                                              std::size_t tickets = 16) {
  test::SeededRandom random("resume-context/" + fingerprint);
  auto context = Context::create(
      {.server_name = "tls.test", .fingerprint = fingerprint, .session_tickets = tickets, .clock = clock}, random);
  if (!context) throw std::runtime_error(context.error().message());
  return *context;
}

// The real chain check, counted.
Hooks counting_hooks(const std::shared_ptr<const Context>& context, int& checks) {
  Hooks hooks;
  hooks.verify_name = "counting";
  hooks.verify = [context, &checks](std::span<const Bytes> chain, std::string_view name) {
    ++checks;
    return context->verifier().verify(chain, name);
  };
  return hooks;
}

class Resumption : public ::testing::Test {
 protected:
  Resumption() : pki_(dir_.path()), trust_(pki_.ca_file()) {}
  testing::TempDir dir_;
  Pki pki_;
  TrustOnly trust_;
};

TEST_F(Resumption, SecondConnectionResumesWithoutACertificateForEveryBrowser) {
  struct Case {
    std::string fingerprint;
    std::vector<std::string> server_args;
    bool retried;
    bool shuffled;  // the browser shuffles its extensions
  };
  const Case cases[] = {
      {"chrome", {}, false, true},
      {"edge", {}, false, true},
      {"firefox", {}, false, false},
      {"safari", {}, false, false},
      {"ios", {}, false, false},
      {"android", {}, false, true},
      // The ticket stays in the second hello after a HelloRetryRequest, with a
      // binder over the new transcript.
      {"chrome", {"-groups", "P-256"}, true, true},
      {"firefox", {"-groups", "P-384", "-ciphersuites", "TLS_AES_256_GCM_SHA384"}, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fingerprint + (c.retried ? " with HelloRetryRequest" : ""));
    auto cert = pki_.issue("resume" + std::to_string(n), KeyKind::kP256, "DNS:tls.test");
    SServer server(cert, www_args(c.server_args));
    auto context = resume_context(c.fingerprint);
    int checks = 0;
    test::SeededRandom random("resume/" + std::to_string(n++));

    Client first(context, random, counting_hooks(context, checks), {}, std::string(kPeer));
    auto one = resume_visit(first, server.port());
    ASSERT_TRUE(one.status) << one.status.error().message() << "\n" << server.process().err();
    EXPECT_FALSE(first.offered_ticket());
    EXPECT_FALSE(first.resumed());
    EXPECT_NE(one.page.find("New, TLSv1.3"), std::string::npos) << one.page.substr(0, 400);
    EXPECT_EQ(checks, 1);
    EXPECT_GE(context->sessions()->size(), 1u);

    Client second(context, random, counting_hooks(context, checks), {}, std::string(kPeer));
    auto two = resume_visit(second, server.port());
    ASSERT_TRUE(two.status) << two.status.error().message() << "\n" << server.process().err();
    EXPECT_TRUE(second.offered_ticket());
    EXPECT_TRUE(second.resumed());
    EXPECT_EQ(second.hello_retried(), c.retried);
    EXPECT_NE(two.page.find("Reused, TLSv1.3"), std::string::npos) << two.page.substr(0, 400);
    EXPECT_EQ(checks, 1) << "a resumed session checked a certificate";
    EXPECT_TRUE(second.peer_certificates().empty());
    EXPECT_EQ(second.signature_scheme(), 0);

    // The resumed hello is the profile's hello with pre_shared_key appended:
    // the same extensions (in the same order unless the browser shuffles),
    // pre_shared_key last and once, padding (when there is any) before it
    // and counted in the 512 bytes.
    auto before = resume_type_names(first.client_hello());
    auto after = resume_type_names(second.client_hello());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), std::to_string(ext::kPreSharedKey));
    EXPECT_EQ(std::count(after.begin(), after.end(), std::to_string(ext::kPreSharedKey)), 1);
    after.pop_back();
    // A padded first hello may lose its padding once the ticket makes it long enough.
    auto drop_padding = [](std::vector<std::string>& v) { std::erase(v, std::to_string(ext::kPadding)); };
    bool padded = std::find(after.begin(), after.end(), std::to_string(ext::kPadding)) != after.end();
    if (padded) {
      EXPECT_EQ(second.client_hello().size(), 512u);
    }
    drop_padding(before);
    drop_padding(after);
    if (c.shuffled) {
      EXPECT_EQ(after.front(), before.front());
      EXPECT_EQ(after.back(), before.back());
      std::sort(before.begin(), before.end());
      std::sort(after.begin(), after.end());
    }
    EXPECT_EQ(after, before);
  }
}

TEST_F(Resumption, RefusedTicketMeansAFullHandshakeWithTheFullCheck) {
  struct Case {
    std::string name;
    std::string later_names;  // the certificate of the restarted server
    bool connects;
  };
  const Case cases[] = {
      {"same certificate, new ticket key", "DNS:tls.test", true},
      {"a certificate for another name", "DNS:other.test", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = resume_context("chrome");
    int checks = 0;
    test::SeededRandom random("refused/" + std::to_string(n));
    {
      auto cert = pki_.issue("first" + std::to_string(n), KeyKind::kP256, "DNS:tls.test");
      SServer server(cert, www_args());
      Client first(context, random, counting_hooks(context, checks), {}, std::string(kPeer));
      auto one = resume_visit(first, server.port());
      ASSERT_TRUE(one.status) << one.status.error().message();
      ASSERT_GE(context->sessions()->size(), 1u);
    }
    // A new s_server process has a new ticket key: the ticket is offered and refused.
    auto cert = pki_.issue("later" + std::to_string(n++), KeyKind::kP256, c.later_names);
    SServer server(cert, www_args());
    Client second(context, random, counting_hooks(context, checks), {}, std::string(kPeer));
    auto two = resume_visit(second, server.port());
    EXPECT_TRUE(second.offered_ticket());
    EXPECT_FALSE(second.resumed());
    EXPECT_EQ(checks, 2) << "the certificate of a refused ticket's handshake went unchecked";
    EXPECT_EQ(static_cast<bool>(two.status), c.connects);
    if (c.connects) {
      EXPECT_NE(two.page.find("New, TLSv1.3"), std::string::npos);
      EXPECT_FALSE(second.peer_certificates().empty());
    } else {
      ASSERT_FALSE(two.status);
      EXPECT_TRUE(two.status.error().is(kBadCertificate)) << two.status.error().message();
    }
  }
}

TEST_F(Resumption, TicketsGoOutOnceAndNotAfterTheyExpire) {
  auto cert = pki_.issue("once", KeyKind::kP256, "DNS:tls.test");
  SServer server(cert, www_args());
  base::ManualClock clock;
  auto context = resume_context("firefox", &clock);
  test::SeededRandom random("once");

  std::vector<Bytes> identities;
  for (int i = 0; i < 4; ++i) {
    Client client(context, random, {}, {}, std::string(kPeer));
    auto visit = resume_visit(client, server.port());
    ASSERT_TRUE(visit.status) << visit.status.error().message();
    EXPECT_EQ(client.resumed(), i > 0);
    Bytes id = resume_identity_of(client.client_hello());
    EXPECT_EQ(id.empty(), i == 0);
    if (!id.empty()) {
      EXPECT_EQ(std::count(identities.begin(), identities.end(), id), 0) << "a ticket was offered twice";
      identities.push_back(id);
    }
    clock.advance(1s);
  }

  // s_server gives tickets 7200 seconds; past that none is offered, and the cache empties.
  ASSERT_GE(context->sessions()->size(), 1u);
  clock.advance(7200s);
  Client late(context, random, {}, {}, std::string(kPeer));
  auto visit = resume_visit(late, server.port());
  ASSERT_TRUE(visit.status) << visit.status.error().message();
  EXPECT_FALSE(late.offered_ticket());
  EXPECT_FALSE(resume_has_psk(late.client_hello()));
  EXPECT_NE(visit.page.find("New, TLSv1.3"), std::string::npos);
}

TEST_F(Resumption, ConnectionsThatMustNotResumeNeverSendAPreSharedKey) {
  auto cert = pki_.issue("never", KeyKind::kP256, "DNS:tls.test");
  SServer server(cert, www_args());
  struct Case {
    std::string name;
    std::string fingerprint;
    std::size_t tickets;
    bool session_id_hook;
    bool unnamed_verify;
    std::string peer;
  };
  const Case cases[] = {
      {"a context that keeps no tickets (REALITY, ShadowTLS)", "chrome", 0, false, false, std::string(kPeer)},
      {"a session-id hook (REALITY, ShadowTLS)", "chrome", 16, true, false, std::string(kPeer)},
      {"randomized hellos", "randomized", 16, false, false, std::string(kPeer)},
      {"a replaced check without a name", "chrome", 16, false, true, std::string(kPeer)},
      {"no peer named", "chrome", 16, false, false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = resume_context(c.fingerprint, nullptr, c.tickets);
    test::SeededRandom random("never/" + std::to_string(n++));
    for (int i = 0; i < 2; ++i) {
      Hooks hooks;
      if (c.session_id_hook) {
        hooks.session_id = [](HelloView& v) {
          std::fill(v.session_id.begin(), v.session_id.end(), 0x5a);
          return base::ok();
        };
      }
      if (c.unnamed_verify) {
        hooks.verify = [context](std::span<const Bytes> chain, std::string_view name) {
          return context->verifier().verify(chain, name);
        };
      }
      Client client(context, random, std::move(hooks), {}, c.peer);
      auto visit = resume_visit(client, server.port());
      ASSERT_TRUE(visit.status) << visit.status.error().message();
      EXPECT_FALSE(client.offered_ticket());
      EXPECT_FALSE(resume_has_psk(client.client_hello()));
      EXPECT_NE(visit.page.find("New, TLSv1.3"), std::string::npos);
    }
    if (context->sessions()) {
      EXPECT_EQ(context->sessions()->size(), 0u);
    }
  }
}

// The cache by itself: bounds, the seven-day cap, lifetime 0, keys apart.
TEST(SessionCacheTest, StaysBoundedAndDropsWhatExpired) {
  base::ManualClock clock;
  auto ticket = [](std::uint8_t id) {
    return SessionTicket{.ticket = {id}, .psk = Bytes(32, id), .cipher_suite = 0x1301};
  };
  auto id_of = [](const std::optional<SessionTicket>& t) { return t ? static_cast<int>(t->ticket[0]) : -1; };

  SessionCache cache(3, 2, clock);
  cache.put("a", ticket(1), 3600);
  cache.put("a", ticket(2), 3600);
  cache.put("a", ticket(3), 3600);  // two per key: 1 goes
  cache.put("b", ticket(4), 3600);
  cache.put("c", ticket(5), 3600);  // three in all: 2 goes
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(id_of(cache.take("a")), 3);
  EXPECT_EQ(id_of(cache.take("a")), -1);
  EXPECT_EQ(id_of(cache.take("b")), 4);
  EXPECT_EQ(id_of(cache.take("d")), -1);
  EXPECT_EQ(cache.size(), 1u);

  struct Case {
    std::string name;
    std::uint32_t lifetime;
    std::chrono::seconds wait;
    bool kept;
  };
  const Case cases[] = {
      {"within its lifetime", 3600, 3599s, true},
      {"at its lifetime", 3600, 3600s, false},
      {"lifetime 0", 0, 0s, false},
      {"thirty days asked, seven days kept", 30 * 86400, 7 * 86400s - 1s, true},
      {"thirty days asked, gone after seven", 30 * 86400, 7 * 86400s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionCache one(8, 4, clock);
    one.put("k", ticket(9), c.lifetime);
    clock.advance(c.wait);
    EXPECT_EQ(one.take("k").has_value(), c.kept);
    EXPECT_EQ(one.size(), 0u);
  }
}

}  // namespace
}  // namespace tavik::engine::tls13
