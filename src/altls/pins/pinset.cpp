#include "altls/pins/pinset.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <optional>

#include "altls/pins/errors.h"
#include "base/hex.h"
#include "base/text.h"

namespace tavik::altls::pins {

namespace {

constexpr std::size_t kPinDigestBytes = 32;

bool pin_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> pin_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && pin_is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !pin_is_space(text[i])) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

// A decimal integer with an optional sign, as a whole field.
std::optional<std::int64_t> pin_number(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty() || field.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

}  // namespace

base::Result<std::string> ParsePin(std::string_view text) {
  const auto fields = pin_fields(text);
  if (fields.size() != 4) return base::fail(wrapf(ErrNotPin, "%w: expected 4 fields, got %d", fields.size()));
  constexpr std::array<std::string_view, 3> kWhat{"%w: non-numeric usage %q", "%w: non-numeric selector %q",
                                                  "%w: non-numeric matching type %q"};
  std::array<std::int64_t, 3> numbers{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = pin_number(fields[i]);
    if (!n) return base::fail(wrapf(ErrNotPin, kWhat[i], fields[i]));
    numbers[i] = *n;
  }
  if (numbers != std::array<std::int64_t, 3>{3, 1, 1}) {
    return base::fail(
        wrapf(ErrNotPin, "%w: expected %d %d %d, got %d %d %d", 3, 1, 1, numbers[0], numbers[1], numbers[2]));
  }
  const std::string digest = base::to_lower(fields[3]);
  auto bytes = base::hex_decode(digest);
  if (!bytes) return base::fail(wrapf(ErrNotPin, "%w: digest is not hex"));
  if (bytes->size() != kPinDigestBytes) {
    return base::fail(wrapf(ErrNotPin, "%w: digest is %d bytes, want %d", bytes->size(), kPinDigestBytes));
  }
  return digest;
}

std::string SpkiDigest(std::span<const std::uint8_t> spki_der) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> md{};
  SHA256(spki_der.data(), spki_der.size(), md.data());
  return base::hex_encode(md);
}

bool PinSet::Matches(std::span<const std::uint8_t> spki_der) const {
  const std::string presented = SpkiDigest(spki_der);
  bool any = false;
  for (const auto& digest : Digests) {
    // Same length for every well-formed digest; the bytes compare in constant time.
    const bool equal =
        digest.size() == presented.size() && CRYPTO_memcmp(digest.data(), presented.data(), presented.size()) == 0;
    any = any || equal;
  }
  return any;
}

std::string PinSet::String() const {
  std::string out;
  for (const auto& digest : Digests) {
    if (!out.empty()) out += ", ";
    out += digest;
  }
  return out;
}

PinSet NewPinSet(const std::vector<std::string>& texts) {
  PinSet set;
  for (const auto& text : texts) {
    if (auto digest = ParsePin(text)) set.Digests.push_back(std::move(*digest));
  }
  return set;
}

namespace {

// The host of "host:port" or "[host]:port" (the port may be empty); nullopt
// for a text without a port, with more than one ':' outside brackets, or
// with stray brackets.
std::optional<std::string_view> pin_split_host(std::string_view s) {
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t j = 0;
  std::size_t k = 0;
  if (!s.empty() && s.front() == '[') {
    const auto end = s.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (s.find('[', j) != std::string_view::npos) return std::nullopt;
  if (s.find(']', k) != std::string_view::npos) return std::nullopt;
  return host;
}

}  // namespace

std::string hostOnly(std::string_view text) {
  std::string name = base::trim_space(text);
  if (auto host = pin_split_host(name)) name = std::string(*host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  return base::to_lower(name);
}

}  // namespace tavik::altls::pins
