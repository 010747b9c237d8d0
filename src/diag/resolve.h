#pragma once
// Finding a host's IPv4 addresses through the tunnel: DNS over TCP (RFC 1035
// section 4.2.2, RFC 7766) to public recursive resolvers, each by IP address,
// through the caller's dial function, so a query made with a dial through the
// local proxy travels inside the tunnel. The messages are the engine's DNS
// codec; the exchange itself is a two-byte length and the message, each way.

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "httpclient/httpclient.h"

namespace tavik::diag {

inline constexpr base::ErrorKind kNotDNSName{"diag.not_dns_name"};
inline constexpr base::ErrorKind kOtherQuestion{"diag.dns_other_question"};
inline constexpr base::ErrorKind kNoAddress{"diag.dns_no_address"};
inline constexpr base::ErrorKind kBadDNSAnswer{"diag.dns_bad_answer"};

// The resolvers asked, in order.
inline const std::vector<std::string> kPublicResolvers = {"1.1.1.1", "8.8.8.8", "9.9.9.9"};
inline constexpr std::chrono::seconds kQueryDeadline{10};

// One A query to `resolver` (port 53) within kQueryDeadline: the A records of
// the answer section, dotted, in answer order (possibly none). Errors: an
// answer with another identifier, "diag: DNS answer to another question"
// (kOtherQuestion); an answer that does not parse or does not fit the frame
// (kBadDNSAnswer); the dial's or the socket's error.
base::Result<std::vector<std::string>> queryA(std::stop_token stop, const httpclient::DialFunc& dial,
                                              const std::string& resolver, std::string_view fqdn, base::Random& rnd);

// The first resolver's non-empty answer. A name longer than 255 bytes with its
// final dot, or one the DNS wire format cannot carry, is refused before any
// query ("diag: %q is not a DNS name", kNotDNSName); a resolver that answers with no address gives
// "diag: %s has no address for %s" (kNoAddress) and the next one is asked;
// when all fail, the last error.
base::Result<std::vector<std::string>> resolveThrough(std::stop_token stop, const httpclient::DialFunc& dial,
                                                      std::string_view host, base::Random& rnd = base::crypto_random());

}  // namespace tavik::diag
