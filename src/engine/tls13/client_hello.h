#pragma once
// A ClientHello from a profile (fingerprint.h). Planning makes every random
// choice of one connection once (client random, session id, GREASE values,
// the extension order, the ECH GREASE bytes); encoding turns the plan and
// the key shares into the handshake message, again for the second hello
// after a HelloRetryRequest (same plan, the asked group's share alone, the
// cookie after key_share, ECH GREASE repeated byte for byte as the ECH draft
// asks, no padding).
//
// GREASE values (RFC 8701) are drawn per hello, one per slot as Chromium
// does: cipher suites, groups (the key share's GREASE entry repeats the
// groups' value), signature algorithms, versions, and the first and last
// extension, which never share a value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "engine/tls13/fingerprint.h"
#include "engine/tls13/key_share.h"
#include "engine/tls13/wire.h"

namespace tavik::engine::tls13 {

struct HelloSettings {
  std::string server_name;  // SNI; left out when empty or an IP address
  std::vector<std::string> alpn;
};

struct GreaseValues {
  std::uint16_t cipher = 0, group = 0, signature = 0, version = 0, first_extension = 0, last_extension = 0;
};

struct HelloPlan {
  Profile profile;
  std::vector<HelloExtension> order;
  std::array<std::uint8_t, 32> random{};
  std::array<std::uint8_t, 32> session_id{};
  GreaseValues grease;
  std::string sni;
  std::vector<std::string> alpn;
  std::uint16_t ech_aead = 0;
  std::uint8_t ech_config_id = 0;
  Bytes ech_enc;
  Bytes ech_payload;
};

[[nodiscard]] base::Result<HelloPlan> plan_client_hello(Profile profile, const HelloSettings& settings,
                                                        base::Random& random);

// The groups the first hello carries shares for, in order.
std::vector<std::uint16_t> first_share_groups(const Profile& profile);

// A resumption PSK the hello offers: one identity, the last extension, as
// RFC 8446 4.2.11 demands. Its binder is written as zeros of `binder_len`
// bytes; the caller computes it over the hello up to `binders_offset` and
// writes it at `binders_offset + 3`.
struct PskOffer {
  ByteView identity;
  std::uint32_t obfuscated_age = 0;
  std::size_t binder_len = 0;
};

struct EncodedHello {
  Bytes message;  // handshake header and body
  std::size_t session_id_offset = 0;
  std::size_t random_offset = 0;
  std::size_t binders_offset = 0;  // where the PSK binders list starts; 0 without a PSK
};

// `shares` in the order of first_share_groups() for the first hello, the one
// asked-for share with a non-empty or empty `cookie` for the second. With
// `psk`, pre_shared_key goes last, after padding and the last GREASE
// extension, and counts in the padding's length (as BoringSSL and NSS do).
[[nodiscard]] base::Result<EncodedHello> encode_client_hello(const HelloPlan& plan, std::span<const KeyShare> shares,
                                                             bool second, ByteView cookie,
                                                             const PskOffer* psk = nullptr);

// The extension types the hello offers (GREASE left out), for refusing
// server extensions that were never offered.
std::vector<std::uint16_t> offered_extension_types(const HelloPlan& plan);

}  // namespace tavik::engine::tls13
