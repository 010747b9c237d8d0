// Fuzz target: any byte string through the bundle decoder, the canonical
// payload, the file form and the signature checks. Besides crashes, it traps
// when a decoded bundle does not survive the file form unchanged or when its
// payload is not a fixed point of the canonical writer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bundle/bundle.h"
#include "canonical_check.h"

using namespace tavik::bundle;
using namespace tavik::bundle::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto b = DecodeBundle(text);
  if (!b) return 0;

  auto payload = CanonicalPayload(*b);
  Check(payload.has_value());  // a decoded bundle can always be canonicalised
  std::string once = Canonical(*payload);
  Check(Canonical(once) == once);

  auto file = EncodeBundle(*b);
  Check(file.has_value());
  auto again = DecodeBundle(*file);
  Check(again.has_value());
  Check(*again == *b);
  Check(CanonicalPayload(*again).value() == *payload);

  const PublicKey& key = TestKey();
  (void)Dialable(key, 1'700'000'000, *b);
  (void)ClassifyImport(key, b->IdentityID, 1'700'000'000, *b);
  if (auto k = ResolveSigningKey(key, key, 0, *b)) (void)Dialable(k->key, 0, *b);
  if (!b->ServiceNoticeRaw.empty()) (void)VerifyServiceNotice(b->ServiceNoticeRaw, key);
  (void)b->EffectiveEntitlements();
  return 0;
}
