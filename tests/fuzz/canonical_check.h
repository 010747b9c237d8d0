#pragma once
// What the bundle and notice fuzz targets both check: a failed condition
// traps, and a canonical text must parse and write back through the
// canonical writer.

#include <string>
#include <string_view>

#include "bundle/bundle.h"

namespace tavik::bundle::fuzz {

inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

inline std::string Canonical(std::string_view text) {
  auto v = json::Parse(text);
  Check(v.has_value());
  std::string out;
  Check(json::WriteCanonical(*v, json::Numbers::kAsReceived, out).has_value());
  return out;
}

// Any well-formed key: signatures made with others simply fail.
inline const PublicKey& TestKey() {
  static const PublicKey key = *PublicKeyFromBase64("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  return key;
}

}  // namespace tavik::bundle::fuzz
