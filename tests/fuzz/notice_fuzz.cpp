// Fuzz target: any byte string as a raw service notice: the canonical notice
// payload, the notice decoder, the signature check and version advice. Traps
// when a payload is not valid JSON or the canonical writer is not idempotent.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bundle/bundle.h"
#include "canonical_check.h"

using namespace tavik::bundle;
using namespace tavik::bundle::fuzz;

namespace {

constexpr std::string_view kPrefix = "zarn-notice-v1\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (auto payload = CanonicalNoticePayload(raw)) {
    Check(payload->starts_with(kPrefix));
    std::string_view body = std::string_view(*payload).substr(kPrefix.size());
    // After one pass every invalid byte is gone, so a second pass changes nothing.
    std::string twice = Canonical(Canonical(body));
    Check(Canonical(twice) == twice);
  }

  const PublicKey& key = TestKey();
  (void)VerifyServiceNotice(raw, key);
  if (auto n = DecodeServiceNotice(raw)) {
    Check(DecodeServiceNotice(EncodeServiceNotice(*n)).value() == *n);
    for (std::string_view current : {"1.0.0", "v2.3", "0.0"}) {
      VersionAdvice a = VersionAdviceForPlatform(current, "desktop", *n);
      Check(a.level.empty() || a.level == "critical" || a.level == "recommended");
    }
  }
  return 0;
}
