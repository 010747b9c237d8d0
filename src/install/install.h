#pragma once
// The two per-installation identifiers that control-plane requests carry:
// the install id, minted once per state directory, and the install token the
// control plane hands out. Both live in the state directory.

#include <string>

#include "base/error.h"
#include "base/random.h"

namespace tavik::install {

inline constexpr const char* kIDFile = "install_id";
inline constexpr const char* kTokenFile = "install_token";

// The stored id when it is 32 hexadecimal characters (any case, surrounding
// white space ignored); otherwise a new one of 16 random bytes in lower-case
// hex, written with a trailing newline (folder 0700, file 0600). A new id is
// returned only once it is on disk.
base::Result<std::string> ID(const std::string& stateDir, base::Random& random = base::crypto_random());

// The stored token, trimmed; empty when there is none or it cannot be read.
std::string Token(const std::string& stateDir);

// Stores the token as given plus a newline; a token that is blank is ignored.
base::Status SaveToken(const std::string& stateDir, const std::string& token);

}  // namespace tavik::install
