#pragma once
// A small DNS message codec (RFC 1035 section 4) for the two questions the
// resolver pin source asks: TLSA (RFC 6698) and A, over TCP. Written here
// because the pin source needs only a query builder and a bounds-checked
// reader of answers, and the answers are outside input: every length is
// checked against the message, compression pointers may only point backwards
// (which also ends loops) and a name may not exceed 255 bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik::altls::pins {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeTLSA = 52;
inline constexpr std::uint16_t kClassIN = 1;
inline constexpr int kRcodeNameError = 3;
inline constexpr std::size_t kMaxNameWire = 255;

// A query: identifier 0, only recursion desired, one question. `name` is
// absolute ("a.b."); a label of 0 or more than 63 bytes, or more than 255
// bytes on the wire, fails.
base::Result<std::vector<std::uint8_t>> build_dns_query(std::string_view name, std::uint16_t type);

struct DnsHeader {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t questions = 0;
  std::uint16_t answers = 0;
  std::uint16_t authorities = 0;
  std::uint16_t additionals = 0;
  int rcode() const { return flags & 0x000f; }
};

struct DnsRecordHeader {
  std::string name;  // "a.b." with "\." and "\DDD" escapes inside labels
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::uint32_t ttl = 0;
  std::uint16_t length = 0;
};

// The RFC mnemonic of a response code ("NXDOMAIN"), "RCODE<n>" for others.
std::string rcode_name(int rcode);

// Reads an answer in order: header, questions, then the answer records.
class DnsReader {
 public:
  explicit DnsReader(std::span<const std::uint8_t> message) : msg_(message) {}

  // The header; a message that is not a response, or one marked truncated,
  // fails as well as a short one.
  base::Result<DnsHeader> header();
  base::Status skip_questions();
  // The next answer record's header, nullopt after the last. Its data is
  // taken next with record_data() or skip_data().
  base::Result<std::optional<DnsRecordHeader>> next_answer();
  base::Result<std::span<const std::uint8_t>> record_data();
  base::Status skip_data();

 private:
  base::Result<std::string> read_name();
  base::Result<std::uint16_t> read_u16(std::string_view what);
  base::Result<std::uint32_t> read_u32(std::string_view what);

  std::span<const std::uint8_t> msg_;
  std::size_t pos_ = 0;
  DnsHeader header_;
  std::uint16_t answers_read_ = 0;
  std::uint16_t pending_data_ = 0;
  bool data_pending_ = false;
};

// Reads a name at `offset` of `message`; `offset` moves past the name as it
// is written there (a pointer counts two bytes).
base::Result<std::string> read_dns_name(std::span<const std::uint8_t> message, std::size_t& offset);

}  // namespace tavik::altls::pins
