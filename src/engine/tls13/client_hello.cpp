#include "engine/tls13/client_hello.h"

#include <algorithm>

#include "engine/tls13/errors.h"
#include "engine/tls13/messages.h"

namespace tavik::engine::tls13 {
namespace {

using E = HelloExtension;

base::Status random_failed() { return base::fail("tls: random source failed", kInternal); }

base::Result<std::uint16_t> draw_grease(base::Random& random) {
  std::uint8_t b = 0;
  if (!random.fill(std::span(&b, 1))) return base::fail(random_failed().error());
  std::uint16_t v = static_cast<std::uint16_t>((b & 0xf0) | 0x0a);
  return static_cast<std::uint16_t>(v << 8 | v);
}

bool sends_alps(const HelloPlan& plan) {
  return std::find(plan.alpn.begin(), plan.alpn.end(), "h2") != plan.alpn.end();
}

std::uint16_t grease_or(std::uint16_t v, std::uint16_t grease) { return v == kGreaseSlot ? grease : v; }

void u16_list(Writer& w, int width, const std::vector<std::uint16_t>& list, std::uint16_t grease) {
  auto m = w.open(width);
  for (auto v : list) w.u16(grease_or(v, grease));
  w.close(m);
}

std::uint16_t extension_type(const HelloPlan& plan, E kind) {
  switch (kind) {
    case E::kGrease:
      return plan.grease.first_extension;
    case E::kGreaseOne:
      return plan.grease.last_extension;
    case E::kServerName:
      return ext::kServerName;
    case E::kExtendedMasterSecret:
      return ext::kExtendedMasterSecret;
    case E::kRenegotiationInfo:
      return ext::kRenegotiationInfo;
    case E::kSupportedGroups:
      return ext::kSupportedGroups;
    case E::kEcPointFormats:
      return ext::kEcPointFormats;
    case E::kSessionTicket:
      return ext::kSessionTicket;
    case E::kAlpn:
      return ext::kAlpn;
    case E::kStatusRequest:
      return ext::kStatusRequest;
    case E::kSignatureAlgorithms:
      return ext::kSignatureAlgorithms;
    case E::kSignedCertificateTimestamp:
      return ext::kSignedCertificateTimestamp;
    case E::kKeyShare:
      return ext::kKeyShare;
    case E::kPskKeyExchangeModes:
      return ext::kPskKeyExchangeModes;
    case E::kSupportedVersions:
      return ext::kSupportedVersions;
    case E::kCompressCertificate:
      return ext::kCompressCertificate;
    case E::kApplicationSettings:
      return ext::kApplicationSettings;
    case E::kEchGrease:
      return ext::kEncryptedClientHello;
    case E::kTrustAnchors:
      return ext::kTrustAnchors;
    case E::kDelegatedCredentials:
      return ext::kDelegatedCredentials;
    case E::kRecordSizeLimit:
      return ext::kRecordSizeLimit;
    case E::kPadding:
      return ext::kPadding;
  }
  return 0;
}

// Whether the extension is sent at all in this hello.
bool present(const HelloPlan& plan, E kind) {
  switch (kind) {
    case E::kServerName:
      return !plan.sni.empty();
    case E::kAlpn:
      return !plan.alpn.empty();
    case E::kApplicationSettings:
      return sends_alps(plan);
    case E::kCompressCertificate:
      return !plan.profile.cert_compression.empty();
    case E::kDelegatedCredentials:
      return !plan.profile.delegated_credentials.empty();
    case E::kRecordSizeLimit:
      return plan.profile.record_size_limit != 0;
    case E::kTrustAnchors:
      return !plan.profile.trust_anchors.empty();
    case E::kEchGrease:
      return !plan.ech_enc.empty();
    case E::kPskKeyExchangeModes:
      return !plan.profile.psk_modes.empty();
    default:
      return true;
  }
}

void write_body(const HelloPlan& plan, E kind, std::span<const KeyShare> shares, bool second, std::size_t padding,
                Writer& w) {
  const Profile& p = plan.profile;
  switch (kind) {
    case E::kGrease:
    case E::kExtendedMasterSecret:
    case E::kSessionTicket:
    case E::kSignedCertificateTimestamp:
      break;
    case E::kGreaseOne:
    case E::kRenegotiationInfo:
      w.u8(0);
      break;
    case E::kServerName: {
      auto list = w.open(2);
      w.u8(0);  // host_name
      auto name = w.open(2);
      w.bytes(as_bytes(plan.sni));
      w.close(name);
      w.close(list);
      break;
    }
    case E::kSupportedGroups:
      u16_list(w, 2, p.groups, plan.grease.group);
      break;
    case E::kEcPointFormats:
      w.u8(1);
      w.u8(0);  // uncompressed
      break;
    case E::kAlpn:
    case E::kApplicationSettings: {
      auto list = w.open(2);
      for (const auto& proto : plan.alpn) {
        if (kind == E::kApplicationSettings && proto != "h2") continue;
        auto m = w.open(1);
        w.bytes(as_bytes(proto));
        w.close(m);
      }
      w.close(list);
      break;
    }
    case E::kStatusRequest:
      w.u8(1);  // ocsp, no responder ids, no extensions
      w.u16(0);
      w.u16(0);
      break;
    case E::kSignatureAlgorithms:
      u16_list(w, 2, p.signature_algorithms, plan.grease.signature);
      break;
    case E::kKeyShare: {
      auto list = w.open(2);
      auto share = [&](const KeyShare& s) {
        w.u16(s.group());
        auto m = w.open(2);
        w.bytes(s.public_key());
        w.close(m);
      };
      if (second) {
        // The second hello carries the asked-for share alone, no GREASE.
        for (const auto& s : shares) share(s);
      } else {
        std::size_t next = 0;
        for (auto g : p.key_share_groups) {
          if (g == kGreaseSlot) {
            w.u16(plan.grease.group);
            auto m = w.open(2);
            w.u8(0);
            w.close(m);
          } else if (next < shares.size()) {
            share(shares[next++]);
          }
        }
      }
      w.close(list);
      break;
    }
    case E::kPskKeyExchangeModes: {
      auto m = w.open(1);
      for (auto mode : p.psk_modes) w.u8(mode);
      w.close(m);
      break;
    }
    case E::kSupportedVersions:
      u16_list(w, 1, p.versions, plan.grease.version);
      break;
    case E::kCompressCertificate:
      u16_list(w, 1, p.cert_compression, 0);
      break;
    case E::kEchGrease: {
      w.u8(0);  // outer ClientHello
      w.u16(p.ech.kdf);
      w.u16(plan.ech_aead);
      w.u8(plan.ech_config_id);
      auto enc = w.open(2);
      w.bytes(plan.ech_enc);
      w.close(enc);
      auto payload = w.open(2);
      w.bytes(plan.ech_payload);
      w.close(payload);
      break;
    }
    case E::kTrustAnchors:
      w.bytes(p.trust_anchors);
      break;
    case E::kDelegatedCredentials:
      u16_list(w, 2, p.delegated_credentials, 0);
      break;
    case E::kRecordSizeLimit:
      w.u16(p.record_size_limit);
      break;
    case E::kPadding:
      w.bytes(Bytes(padding, 0));
      break;
  }
}

// pre_shared_key with one identity and a zero binder; returns where the binders list starts.
std::size_t write_psk(const PskOffer& psk, Writer& w) {
  w.u16(ext::kPreSharedKey);
  auto m = w.open(2);
  auto identities = w.open(2);
  auto identity = w.open(2);
  w.bytes(psk.identity);
  w.close(identity);
  w.u32(psk.obfuscated_age);
  w.close(identities);
  std::size_t binders_offset = w.size();
  auto binders = w.open(2);
  auto binder = w.open(1);
  w.bytes(Bytes(psk.binder_len, 0));
  w.close(binder);
  w.close(binders);
  w.close(m);
  return binders_offset;
}

Bytes encode(const HelloPlan& plan, std::span<const KeyShare> shares, bool second, ByteView cookie, std::size_t padding,
             const PskOffer* psk, EncodedHello& offsets) {
  std::size_t& session_id_offset = offsets.session_id_offset;
  std::size_t& random_offset = offsets.random_offset;
  const Profile& p = plan.profile;
  Bytes out;
  Writer w(out);
  w.u8(static_cast<std::uint8_t>(HandshakeType::kClientHello));
  auto body = w.open(3);
  w.u16(0x0303);
  random_offset = w.size();
  w.bytes(plan.random);
  w.u8(static_cast<std::uint8_t>(plan.session_id.size()));
  session_id_offset = w.size();
  w.bytes(plan.session_id);
  u16_list(w, 2, p.cipher_suites, plan.grease.cipher);
  w.u8(1);
  w.u8(0);  // null compression
  auto exts = w.open(2);
  for (E kind : plan.order) {
    if (!present(plan, kind)) continue;
    if (kind == E::kPadding && padding == 0) continue;
    w.u16(extension_type(plan, kind));
    auto m = w.open(2);
    write_body(plan, kind, shares, second, padding, w);
    w.close(m);
    if (kind == E::kKeyShare && !cookie.empty()) {
      w.u16(ext::kCookie);
      auto c = w.open(2);
      auto inner = w.open(2);
      w.bytes(cookie);
      w.close(inner);
      w.close(c);
    }
  }
  offsets.binders_offset = psk ? write_psk(*psk, w) : 0;
  w.close(exts);
  w.close(body);
  return out;
}

}  // namespace

std::vector<std::uint16_t> first_share_groups(const Profile& profile) {
  std::vector<std::uint16_t> out;
  for (auto g : profile.key_share_groups)
    if (g != kGreaseSlot) out.push_back(g);
  return out;
}

base::Result<HelloPlan> plan_client_hello(Profile profile, const HelloSettings& settings, base::Random& random) {
  HelloPlan plan;
  plan.profile = std::move(profile);
  const Profile& p = plan.profile;
  if (!settings.server_name.empty() && !is_ip_literal(settings.server_name)) plan.sni = settings.server_name;
  plan.alpn = settings.alpn;
  for (const auto& proto : plan.alpn) {
    if (proto.empty() || proto.size() > 255) {
      return base::fail("alpn: \"" + proto + "\" is not a protocol name of 1 to 255 bytes", kParseConfig);
    }
  }
  if (plan.sni.size() > 255) return base::fail("server_name: longer than 255 bytes", kParseConfig);
  if (!random.fill(plan.random) || !random.fill(plan.session_id)) return base::fail(random_failed().error());

  GreaseValues& g = plan.grease;
  for (std::uint16_t* slot : {&g.cipher, &g.group, &g.signature, &g.version, &g.first_extension, &g.last_extension}) {
    auto v = draw_grease(random);
    if (!v) return base::fail(v.error());
    *slot = *v;
  }
  // Two extensions of one type are not allowed.
  if (g.last_extension == g.first_extension) g.last_extension ^= 0x1010;

  plan.order = p.extensions;
  if (p.shuffle_extensions) {
    // GREASE extensions keep their places, padding stays last; the rest is shuffled.
    std::vector<std::size_t> movable;
    for (std::size_t i = 0; i < plan.order.size(); ++i) {
      E k = plan.order[i];
      if (k != E::kGrease && k != E::kGreaseOne && k != E::kPadding) movable.push_back(i);
    }
    for (std::size_t n = movable.size(); n > 1; --n) {
      auto j = draw(random, static_cast<std::uint32_t>(n));
      if (!j) return base::fail(j.error());
      std::swap(plan.order[movable[n - 1]], plan.order[movable[*j]]);
    }
  }

  if (std::find(p.extensions.begin(), p.extensions.end(), E::kEchGrease) != p.extensions.end() &&
      !p.ech.aeads.empty() && !p.ech.payload_lengths.empty()) {
    auto a = draw(random, static_cast<std::uint32_t>(p.ech.aeads.size()));
    auto l = draw(random, static_cast<std::uint32_t>(p.ech.payload_lengths.size()));
    if (!a || !l) return base::fail(random_failed().error());
    plan.ech_aead = p.ech.aeads[*a];
    plan.ech_enc.resize(32);  // an X25519 public key's size
    plan.ech_payload.resize(p.ech.payload_lengths[*l]);
    if (!random.fill(std::span(&plan.ech_config_id, 1)) || !random.fill(plan.ech_enc) ||
        !random.fill(plan.ech_payload)) {
      return base::fail(random_failed().error());
    }
  }
  return plan;
}

base::Result<EncodedHello> encode_client_hello(const HelloPlan& plan, std::span<const KeyShare> shares, bool second,
                                               ByteView cookie, const PskOffer* psk) {
  if (psk &&
      (psk->identity.empty() || psk->identity.size() > 0xffff - 6 || psk->binder_len < 32 || psk->binder_len > 255)) {
    return base::fail("tls: unusable session ticket", kInternal);
  }
  EncodedHello out;
  out.message = encode(plan, shares, second, cookie, 0, psk, out);
  // RFC 7685 padding as Chromium and NSS apply it: a hello of 256 to 511
  // bytes grows to 512. Never in a second hello.
  bool pads = std::find(plan.order.begin(), plan.order.end(), E::kPadding) != plan.order.end();
  std::size_t len = out.message.size();
  if (pads && !second && len >= 256 && len < 512) {
    std::size_t gap = 512 - len;
    std::size_t padding = gap >= 5 ? gap - 4 : 1;
    out.message = encode(plan, shares, second, cookie, padding, psk, out);
  }
  return out;
}

std::vector<std::uint16_t> offered_extension_types(const HelloPlan& plan) {
  std::vector<std::uint16_t> out;
  for (E kind : plan.order) {
    if (kind == E::kGrease || kind == E::kGreaseOne || !present(plan, kind)) continue;
    out.push_back(extension_type(plan, kind));
  }
  return out;
}

}  // namespace tavik::engine::tls13
