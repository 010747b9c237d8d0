#pragma once
// DNS messages (RFC 1035 section 4, AAAA from RFC 3596): a strict decoder
// and a plain encoder. Names are read with compression; a pointer must point
// strictly backwards, so a loop cannot exist, and every name, count and
// record length is checked against the bytes that are there. Record data of
// the types whose data holds names (NS, CNAME, PTR, MX, SOA) is stored with
// those names expanded, so a record can be written into another message;
// every other type's data passes through as it came. The encoder writes no
// compression. Written by hand: the libraries at hand (libresolv's ns_*
// functions) parse only, leave names in record data compressed and are not
// built for hostile input.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik::engine::dns {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr base::ErrorKind kMalformed{"dns.malformed"};

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeNs = 2;
inline constexpr std::uint16_t kTypeCname = 5;
inline constexpr std::uint16_t kTypeSoa = 6;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeMx = 15;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeOpt = 41;  // EDNS pseudo-record: its "ttl" holds flags
inline constexpr std::uint16_t kTypeSvcb = 64;
inline constexpr std::uint16_t kTypeHttps = 65;
inline constexpr std::uint16_t kClassIn = 1;

inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeFormErr = 1;
inline constexpr std::uint8_t kRcodeServFail = 2;
inline constexpr std::uint8_t kRcodeNxDomain = 3;
inline constexpr std::uint8_t kRcodeNotImp = 4;
inline constexpr std::uint8_t kRcodeRefused = 5;

inline constexpr std::size_t kHeaderLen = 12;
inline constexpr std::size_t kMaxNameLen = 255;  // on the wire, length octets included

struct Question {
  std::string name;  // dotted, no final dot; the root is ""
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
  friend bool operator==(const Question&, const Question&) = default;
};

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
  std::uint32_t ttl = 0;
  Bytes data;
  friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authority;
  std::vector<Record> additional;

  bool response() const { return (flags & 0x8000) != 0; }
  std::uint8_t opcode() const { return static_cast<std::uint8_t>((flags >> 11) & 0xF); }
  bool recursion_desired() const { return (flags & 0x0100) != 0; }
  std::uint8_t rcode() const { return static_cast<std::uint8_t>(flags & 0xF); }
  void set_rcode(std::uint8_t rcode) { flags = static_cast<std::uint16_t>((flags & ~0xF) | (rcode & 0xF)); }
  friend bool operator==(const Message&, const Message&) = default;
};

[[nodiscard]] base::Result<Message> parse(ByteView wire);
// Fails only for a name that cannot be written (label over 63 octets, name
// over 255, an empty label) or a section over 65535 entries.
[[nodiscard]] base::Result<Bytes> encode(const Message& message);

// The answer skeleton for `query`: same id and questions, QR and RA set, RD
// copied, the given rcode.
Message reply_to(const Message& query, std::uint8_t rcode);
// Lower case, without a final dot.
std::string normal_name(std::string_view name);

// Record data of an A or AAAA record from an address's 4 or 16 bytes.
Record address_record(std::string name, std::span<const std::uint8_t> address, std::uint32_t ttl);

// Type names of the presentation format ("A", "AAAA", "HTTPS", "TYPE65"), or 0.
std::uint16_t type_from_name(std::string_view name);
// Rcode names ("NOERROR", "NXDOMAIN", ...), or -1.
int rcode_from_name(std::string_view name);

}  // namespace tavik::engine::dns
