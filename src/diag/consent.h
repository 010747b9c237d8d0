#pragma once
// The person's answers and the device's anonymous identifiers, each a one-line
// file in the state directory: whether diagnostics are on, the ladder country,
// the probe identifier and the rotation counter that picks each run's slice of
// nodes. An empty state directory makes every write fail.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"

namespace tavik::diag {

struct Consent {
  bool consented = true;
  bool asked = false;
  friend bool operator==(const Consent&, const Consent&) = default;
};

// Diagnostics are on until the person says otherwise.
Consent LoadConsent(const std::string& state_dir);
base::Status SaveConsent(const std::string& state_dir, bool on);

// Two letters A to Z after trimming and upper-casing, else empty.
std::string NormaliseCountry(std::string_view text);
std::string LoadCountryOverride(const std::string& state_dir);
// Stores the normalised code; an empty or invalid code removes the file.
base::Status SaveCountryOverride(const std::string& state_dir, std::string_view code);
// The override, else the country of the local time zone `zone`.
std::string EffectiveCountry(const std::string& state_dir, std::string_view zone);

// The stored identifier when it has 32 characters; else a fresh one of 16
// random bytes in lower-case hexadecimal, returned even when storing it fails
// (the error then comes with it).
struct ProbeID {
  std::string id;
  base::Status stored;
};
ProbeID LoadOrCreateProbeID(const std::string& state_dir, base::Random& random = base::crypto_random());
base::Status ResetProbeID(const std::string& state_dir);

inline constexpr int kRotationModulus = 1'000'000;
int PeekRotation(const std::string& state_dir);
// Stores (value + step) mod 1,000,000 (a step below 1 counts as 1) and returns
// the value it read.
base::Result<int> NextRotation(const std::string& state_dir, int step);

// Removes the spool and every collected file but the consent; missing files
// are no error, the first other error is returned after trying them all.
base::Status ForgetEverything(const std::string& state_dir, const std::string& queue_dir);

}  // namespace tavik::diag
