#include "altls/pins/chain_records.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/text.h"

namespace tavik::altls::pins {
namespace {

std::vector<std::string_view> rec_split_commas(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto comma = s.find(',');
    out.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

// Nanoseconds per unit; 0 for an unknown unit.
std::int64_t rec_unit_nanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

bool rec_is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::chrono::nanoseconds> parse_duration_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return std::nullopt;
  // Whole nanoseconds as a long double: exact far beyond the 64-bit range
  // that is checked at the end, and fractions round once.
  long double total = 0;
  while (!text.empty()) {
    std::size_t i = 0;
    long double whole = 0, fraction = 0, scale = 1;
    bool digits = false;
    while (i < text.size() && rec_is_digit(text[i])) {
      whole = whole * 10 + (text[i++] - '0');
      digits = true;
      if (whole > 1e30L) return std::nullopt;
    }
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && rec_is_digit(text[i])) {
        if (scale < 1e30L) {
          scale *= 10;
          fraction = fraction * 10 + (text[i] - '0');
        }
        ++i;
        digits = true;
      }
    }
    if (!digits) return std::nullopt;
    const std::size_t unit_start = i;
    while (i < text.size() && text[i] != '.' && !rec_is_digit(text[i])) ++i;
    const std::int64_t per = rec_unit_nanos(text.substr(unit_start, i - unit_start));
    if (per == 0) return std::nullopt;
    total += whole * per + std::floor(fraction * per / scale);
    if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    text.remove_prefix(i);
  }
  const auto ns = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

std::chrono::nanoseconds chain_record_ttl(std::string_view field) {
  return parse_duration_text(base::trim_space(field) + "s").value_or(std::chrono::nanoseconds(0));
}

PinSet decode_chain_tlsa(std::string_view data) {
  if (data.empty()) return PinSet{};
  const auto fields = rec_split_commas(data);
  std::vector<std::string> texts(fields.begin() + 1, fields.end());
  PinSet set = NewPinSet(texts);
  set.ttl = chain_record_ttl(fields.front());
  return set;
}

std::optional<std::string> ipv4_of(std::string_view text) {
  const std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return s;
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6)) return std::nullopt;
  char out[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &v6.s6_addr[12], out, sizeof out) == nullptr) return std::nullopt;
  return std::string(out);
}

base::Result<ChainAddress> decode_chain_a(std::string_view data) {
  if (data.empty()) return base::fail("no address is published on the chain");
  const auto fields = rec_split_commas(data);
  for (std::size_t i = 1; i < fields.size(); ++i) {
    if (auto ip = ipv4_of(base::trim_space(fields[i])))
      return ChainAddress{std::move(*ip), chain_record_ttl(fields.front())};
  }
  return base::fail("the A record on the chain holds no usable IPv4 address");
}

std::optional<ChainAlias> decode_chain_cname(std::string_view data) {
  const auto fields = rec_split_commas(data);
  if (fields.size() < 2) return std::nullopt;
  std::string target = hostOnly(fields[1]);
  if (target.empty()) return std::nullopt;
  return ChainAlias{std::move(target), chain_record_ttl(fields.front())};
}

}  // namespace tavik::altls::pins
