#pragma once
// The user name and password of the local mixed proxy, held process-wide. Every
// in-process client that tunnels through the local proxy (tunnel check, fetches
// through the tunnel, diagnostics) presents them when a user name is set.
//
// Both start empty: the local proxy is then built without users and every
// consumer connects without authentication. Generate makes a random pair for a
// process that wants its proxy closed to other local programs.
//
// These are secrets: they have no text form on purpose, and no error or log
// line carries them.

#include <optional>
#include <string>

#include "base/error.h"
#include "base/random.h"

namespace tavik::socksauth {

// SOCKS5 user name and password authentication (RFC 1929).
struct Auth {
  std::string User;
  std::string Password;
  friend bool operator==(const Auth&, const Auth&) = default;
};

struct Creds {
  std::string Username;
  std::string Password;

  // The SOCKS5 authentication to present: none when the user name is empty,
  // whatever the password.
  std::optional<Auth> Proxy() const;
  friend bool operator==(const Creds&, const Creds&) = default;
};

// RFC 1929 carries each field in at most 255 bytes.
inline constexpr std::size_t kMaxFieldBytes = 255;

// The credentials now in force, read under a shared lock.
Creds Current();

// Replaces the credentials for the whole process. Fields longer than 255 bytes
// cannot be sent over SOCKS5 and are refused, leaving the old values in force.
base::Status Set(Creds creds);

// Back to no authentication.
void Clear();

// A fresh pair from `random`: a 16-character user name and a 32-character
// password, both lowercase hexadecimal (64 and 128 random bits).
base::Result<Creds> Generate(base::Random& random);

}  // namespace tavik::socksauth
