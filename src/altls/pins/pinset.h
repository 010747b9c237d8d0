#pragma once
// Pins: the SHA-256 digests of the TLS public keys (SubjectPublicKeyInfo) that
// a Zarn site publishes, and their text form "3 1 1 <64 hex digits>" (end
// certificate, its SubjectPublicKeyInfo, SHA-256; the TLSA fields of RFC 6698).

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik::altls::pins {

struct PinSet {
  std::vector<std::string> Digests;  // each 64 lower-case hexadecimal characters
  std::chrono::nanoseconds ttl{0};   // how long the source lets us keep it; 0: not said

  bool Empty() const { return Digests.empty(); }
  // Whether the SHA-256 of `spki_der` equals one of the digests; each
  // comparison takes the same time wherever the texts differ. An empty set
  // matches nothing.
  bool Matches(std::span<const std::uint8_t> spki_der) const;
  // The digests joined by ", ".
  std::string String() const;

  friend bool operator==(const PinSet&, const PinSet&) = default;
};

// The digest of a pin text, lower case; errors wrap ErrNotPin.
base::Result<std::string> ParsePin(std::string_view text);

// The 64-character lower-case hexadecimal SHA-256 of a DER SubjectPublicKeyInfo.
std::string SpkiDigest(std::span<const std::uint8_t> spki_der);

// The digests of the texts that parse, in order; the others are dropped. ttl 0.
PinSet NewPinSet(const std::vector<std::string>& texts);

// The canonical site name of a text: trimmed; the host when it reads as
// host:port (brackets removed); one trailing "." removed; lower case.
std::string hostOnly(std::string_view text);

}  // namespace tavik::altls::pins
