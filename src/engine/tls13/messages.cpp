#include "engine/tls13/messages.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "engine/tls13/errors.h"

namespace tavik::engine::tls13 {
namespace {

// SHA-256("HelloRetryRequest"), the random of every HelloRetryRequest (RFC 8446 4.1.3).
constexpr std::uint8_t kHelloRetryRandom[kRandomLen] = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

template <class T>
base::Result<T> bad_as(std::string_view what) {
  return base::fail("tls: malformed " + std::string(what), kDecodeError);
}

}  // namespace

base::Result<std::vector<Extension>> parse_extensions(ByteView block) {
  std::vector<Extension> out;
  Reader r(block);
  while (!r.empty()) {
    Extension e{};
    if (!r.u16(e.type) || !r.vec(2, e.data)) return bad_as<std::vector<Extension>>("extension list");
    for (const auto& seen : out) {
      if (seen.type == e.type) {
        return base::fail("tls: extension " + std::to_string(e.type) + " appears twice", kIllegalParameter);
      }
    }
    out.push_back(e);
  }
  return out;
}

const Extension* find_extension(const std::vector<Extension>& list, std::uint16_t type) {
  for (const auto& e : list)
    if (e.type == type) return &e;
  return nullptr;
}

base::Status HandshakeReader::add(ByteView fragment) {
  if (at_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ = 0;
  }
  buffer_.insert(buffer_.end(), fragment.begin(), fragment.end());
  // Every header already in the buffer is checked, not only the first.
  std::size_t at = 0;
  while (at + 4 <= buffer_.size()) {
    std::size_t length = std::size_t{buffer_[at + 1]} << 16 | std::size_t{buffer_[at + 2]} << 8 | buffer_[at + 3];
    if (length > max_) {
      return base::fail("tls: handshake message of type " + std::to_string(buffer_[at]) + " announces " +
                            std::to_string(length) + " bytes, over the limit of " + std::to_string(max_),
                        kTooLarge);
    }
    at += 4 + length;
  }
  return base::ok();
}

void HandshakeReader::release() {
  if (at_ < buffer_.size()) return;
  Bytes().swap(buffer_);
  at_ = 0;
}

std::optional<HandshakeMessage> HandshakeReader::next() {
  std::size_t left = buffer_.size() - at_;
  if (left < 4) return std::nullopt;
  const std::uint8_t* h = buffer_.data() + at_;
  std::size_t length = std::size_t{h[1]} << 16 | std::size_t{h[2]} << 8 | h[3];
  if (left < 4 + length) return std::nullopt;
  HandshakeMessage m{static_cast<HandshakeType>(h[0]), ByteView(h + 4, length), ByteView(h, 4 + length)};
  at_ += 4 + length;
  return m;
}

base::Result<ClientHello> parse_client_hello(ByteView body) {
  ClientHello ch;
  Reader r(body);
  ByteView suites, extensions;
  if (!r.u16(ch.legacy_version) || !r.bytes(kRandomLen, ch.random) || !r.vec(1, ch.session_id) ||
      ch.session_id.size() > 32 || !r.vec(2, suites) || suites.size() < 2 || suites.size() % 2 != 0 ||
      !r.vec(1, ch.compression_methods) || ch.compression_methods.empty() || !r.vec(2, extensions) || !r.done()) {
    return bad_as<ClientHello>("ClientHello");
  }
  for (std::size_t i = 0; i < suites.size(); i += 2) {
    ch.cipher_suites.push_back(static_cast<std::uint16_t>(suites[i] << 8 | suites[i + 1]));
  }
  auto list = parse_extensions(extensions);
  if (!list) return base::fail(list.error());
  ch.extensions = std::move(*list);
  return ch;
}

base::Result<ServerHello> parse_server_hello(ByteView body) {
  ServerHello sh;
  Reader r(body);
  ByteView random;
  if (!r.u16(sh.legacy_version) || !r.bytes(kRandomLen, random) || !r.vec(1, sh.session_id) ||
      sh.session_id.size() > 32 || !r.u16(sh.cipher_suite) || !r.u8(sh.compression)) {
    return bad_as<ServerHello>("ServerHello");
  }
  std::memcpy(sh.random.data(), random.data(), kRandomLen);
  sh.hello_retry_request = std::memcmp(random.data(), kHelloRetryRandom, kRandomLen) == 0;
  // Before TLS 1.3 the extensions block may be absent altogether.
  if (r.empty()) return sh;
  ByteView extensions;
  if (!r.vec(2, extensions) || !r.done()) return bad_as<ServerHello>("ServerHello");
  auto list = parse_extensions(extensions);
  if (!list) return base::fail(list.error());
  sh.extensions = std::move(*list);
  for (const auto& e : sh.extensions) {
    Reader x(e.data);
    if (e.type == ext::kSupportedVersions) {
      std::uint16_t v = 0;
      if (!x.u16(v) || !x.done()) return bad_as<ServerHello>("supported_versions in ServerHello");
      sh.supported_version = v;
    } else if (e.type == ext::kKeyShare) {
      std::uint16_t group = 0;
      if (!x.u16(group)) return bad_as<ServerHello>("key_share in ServerHello");
      if (!sh.hello_retry_request) {
        if (!x.vec(2, sh.key_share) || sh.key_share.empty()) return bad_as<ServerHello>("key_share in ServerHello");
      }
      if (!x.done()) return bad_as<ServerHello>("key_share in ServerHello");
      sh.key_share_group = group;
    } else if (e.type == ext::kCookie) {
      if (!x.vec(2, sh.cookie) || sh.cookie.empty() || !x.done()) return bad_as<ServerHello>("cookie");
    } else if (e.type == ext::kPreSharedKey) {
      std::uint16_t identity = 0;
      if (!x.u16(identity) || !x.done()) return bad_as<ServerHello>("pre_shared_key in ServerHello");
      sh.selected_identity = identity;
    }
  }
  return sh;
}

base::Result<std::string> parse_alpn_selection(ByteView data) {
  Reader r(data);
  ByteView list, name;
  if (!r.vec(2, list) || !r.done()) return bad_as<std::string>("ALPN extension");
  Reader l(list);
  if (!l.vec(1, name) || name.empty() || !l.done()) {
    return base::fail("tls: the server's ALPN answer is not exactly one protocol", kDecodeError);
  }
  return std::string(name.begin(), name.end());
}

base::Result<CertificateMessage> parse_certificate(ByteView body) {
  CertificateMessage m;
  Reader r(body);
  ByteView list;
  if (!r.vec(1, m.request_context) || !r.vec(3, list) || !r.done()) return bad_as<CertificateMessage>("Certificate");
  Reader l(list);
  while (!l.empty()) {
    CertificateEntry e;
    if (!l.vec(3, e.der) || e.der.empty() || !l.vec(2, e.extensions)) {
      return bad_as<CertificateMessage>("Certificate entry");
    }
    auto exts = parse_extensions(e.extensions);
    if (!exts) return base::fail(exts.error());
    m.entries.push_back(e);
  }
  return m;
}

base::Result<Bytes> decompress_certificate(ByteView body, std::span<const std::uint16_t> offered, std::size_t max_len) {
  Reader r(body);
  std::uint16_t algorithm = 0;
  std::uint32_t length = 0;
  ByteView compressed;
  if (!r.u16(algorithm) || !r.u24(length) || !r.vec(3, compressed) || compressed.empty() || !r.done()) {
    return bad_as<Bytes>("CompressedCertificate");
  }
  if (std::find(offered.begin(), offered.end(), algorithm) == offered.end()) {
    return base::fail("tls: the server compressed its certificate with algorithm " + std::to_string(algorithm) +
                          ", which was not offered",
                      kIllegalParameter);
  }
  if (length == 0 || length > max_len) {
    return base::fail("tls: compressed certificate announces " + std::to_string(length) + " bytes, over the limit of " +
                          std::to_string(max_len),
                      kTooLarge);
  }
  Bytes out(length);
  bool good = false;
  if (algorithm == kCertCompressionBrotli) {
    BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!s) return base::fail("tls: brotli setup failed", kInternal);
    std::size_t in_left = compressed.size(), out_left = out.size();
    const std::uint8_t* in = compressed.data();
    std::uint8_t* o = out.data();
    auto result = BrotliDecoderDecompressStream(s, &in_left, &in, &out_left, &o, nullptr);
    good = result == BROTLI_DECODER_RESULT_SUCCESS && in_left == 0 && out_left == 0;
    BrotliDecoderDestroyInstance(s);
  } else if (algorithm == kCertCompressionZlib) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return base::fail("tls: zlib setup failed", kInternal);
    z.next_in = const_cast<Bytef*>(compressed.data());
    z.avail_in = static_cast<uInt>(compressed.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    good = inflate(&z, Z_FINISH) == Z_STREAM_END && z.avail_in == 0 && z.avail_out == 0;
    inflateEnd(&z);
  } else if (algorithm == kCertCompressionZstd) {
    std::size_t n = ZSTD_decompress(out.data(), out.size(), compressed.data(), compressed.size());
    good = !ZSTD_isError(n) && n == out.size();
  }
  if (!good) {
    return base::fail(
        "tls: the compressed certificate does not decompress to its announced " + std::to_string(length) + " bytes",
        kBadCertificate);
  }
  return out;
}

base::Result<CertificateVerify> parse_certificate_verify(ByteView body) {
  CertificateVerify cv;
  Reader r(body);
  if (!r.u16(cv.scheme) || !r.vec(2, cv.signature) || cv.signature.empty() || !r.done()) {
    return bad_as<CertificateVerify>("CertificateVerify");
  }
  return cv;
}

base::Result<CertificateRequest> parse_certificate_request(ByteView body) {
  CertificateRequest cr;
  Reader r(body);
  ByteView extensions;
  if (!r.vec(1, cr.request_context) || !r.vec(2, extensions) || !r.done()) {
    return bad_as<CertificateRequest>("CertificateRequest");
  }
  auto list = parse_extensions(extensions);
  if (!list) return base::fail(list.error());
  cr.extensions = std::move(*list);
  return cr;
}

base::Result<NewSessionTicket> parse_new_session_ticket(ByteView body) {
  NewSessionTicket t;
  Reader r(body);
  ByteView extensions;
  if (!r.u32(t.lifetime) || !r.u32(t.age_add) || !r.vec(1, t.nonce) || !r.vec(2, t.ticket) || t.ticket.empty() ||
      !r.vec(2, extensions) || !r.done()) {
    return bad_as<NewSessionTicket>("NewSessionTicket");
  }
  auto list = parse_extensions(extensions);
  if (!list) return base::fail(list.error());
  t.extensions = std::move(*list);
  return t;
}

base::Result<bool> parse_key_update(ByteView body) {
  Reader r(body);
  std::uint8_t request = 0;
  if (!r.u8(request) || !r.done()) return bad_as<bool>("KeyUpdate");
  if (request > 1) return base::fail("tls: KeyUpdate with request value " + std::to_string(request), kIllegalParameter);
  return request == 1;
}

void write_handshake(HandshakeType type, ByteView body, Bytes& out) {
  Writer w(out);
  w.u8(static_cast<std::uint8_t>(type));
  w.u24(static_cast<std::uint32_t>(body.size()));
  w.bytes(body);
}

}  // namespace tavik::engine::tls13
