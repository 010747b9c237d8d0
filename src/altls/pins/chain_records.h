#pragma once
// The record texts of the registry chain: comma-separated, a TTL first.
//   TLSA   "300,3 1 1 <hex>,3 1 1 <hex>"   pins in their text form
//   A      "300,192.0.2.7"                  IPv4 addresses
//   CNAME  "300,other.zarn"                 one target name
// The TTL field with "s" appended reads as a duration ("300" is 300 s, "1.5"
// one and a half); one that does not read is zero.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "altls/pins/pinset.h"
#include "base/error.h"

namespace tavik::altls::pins {

// A duration text: an optional sign, then one or more decimal numbers each
// followed by a unit (ns, us, µs, ms, s, m, h), such as "1m30.5s". Nothing
// when it does not read or does not fit 64-bit nanoseconds.
std::optional<std::chrono::nanoseconds> parse_duration_text(std::string_view text);

// The TTL of a record text's first field; zero when it does not read.
std::chrono::nanoseconds chain_record_ttl(std::string_view field);

// Pins of a TLSA record text; empty data gives an empty set with TTL zero.
PinSet decode_chain_tlsa(std::string_view data);

struct ChainAddress {
  std::string ip;  // dotted IPv4
  std::chrono::nanoseconds ttl{0};
};

// The first IPv4 address of an A record text (an IPv4-mapped IPv6 address
// counts, as its IPv4 form).
base::Result<ChainAddress> decode_chain_a(std::string_view data);

struct ChainAlias {
  std::string target;  // through hostOnly
  std::chrono::nanoseconds ttl{0};
};

// The target of a CNAME record text; nothing when there are fewer than two
// fields or the target is empty.
std::optional<ChainAlias> decode_chain_cname(std::string_view data);

// The IPv4 form of an IP address text, dotted, when it is IPv4 or
// IPv4-mapped IPv6; nothing otherwise.
std::optional<std::string> ipv4_of(std::string_view text);

}  // namespace tavik::altls::pins
