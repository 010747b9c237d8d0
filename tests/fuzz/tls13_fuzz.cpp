// libFuzzer target for the TLS 1.3 client's parsers, record layer and state
// machine. The first byte picks what the rest feeds:
//   0  handshake messages: cut by the HandshakeReader, each decoded by the
//      parser for its type (ClientHello too), compressed certificates
//      decompressed;
//   1  protected records: each chunk is sealed as a record's inner plaintext
//      (content, type and padding as given) and opened again;
//   2  the client from its first byte on: the input as the server's bytes,
//      cut into pieces, then the end of the stream;
//   3  the client after a valid ServerHello: the input as the server's
//      protected handshake flight (EncryptedExtensions onward), so that the
//      decoders behind the record keys are reached too.
// With bit 2 of the first byte set, modes 2 and 3 run a client that offers
// a session ticket, and in mode 3 the ServerHello takes it (the resumed
// handshake: no certificate may come).
// Whatever the input, nothing may crash or read out of bounds, and a failed
// client must stay failed.
//
// Built and run by tests/fuzz/run.sh (target tls13).
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "engine/tls13/client.h"
#include "engine/tls13/errors.h"
#include "engine/tls13/key_schedule.h"
#include "engine/tls13/key_share.h"
#include "engine/tls13/messages.h"
#include "engine/tls13/record.h"

using namespace tavik;
using namespace tavik::engine::tls13;

namespace {

// The same bytes on every run, so that a crash reproduces.
class CountingRandom : public base::Random {
 public:
  base::Status fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(counter_++ * 131 + 7);
    return base::ok();
  }

 private:
  std::uint64_t counter_ = 0;
};

void check(bool ok) {
  if (!ok) std::abort();
}

void fuzz_messages(ByteView in) {
  HandshakeReader reader(4096);
  if (!reader.add(in)) return;
  static constexpr std::uint16_t kAll[] = {kCertCompressionZlib, kCertCompressionBrotli, kCertCompressionZstd};
  while (auto m = reader.next()) {
    check(m->raw.size() == m->body.size() + 4);
    switch (m->type) {
      case HandshakeType::kClientHello:
        (void)parse_client_hello(m->body);
        break;
      case HandshakeType::kServerHello:
        (void)parse_server_hello(m->body);
        break;
      case HandshakeType::kEncryptedExtensions: {
        auto list = parse_extensions(m->body);
        if (list) {
          for (const auto& e : *list) (void)parse_alpn_selection(e.data);
        }
        break;
      }
      case HandshakeType::kCertificate:
        (void)parse_certificate(m->body);
        break;
      case HandshakeType::kCompressedCertificate: {
        auto body = decompress_certificate(m->body, kAll, 1 << 16);
        if (body) {
          check(body->size() <= (1 << 16));
          (void)parse_certificate(*body);
        }
        break;
      }
      case HandshakeType::kCertificateVerify:
        (void)parse_certificate_verify(m->body);
        break;
      case HandshakeType::kCertificateRequest:
        (void)parse_certificate_request(m->body);
        break;
      case HandshakeType::kNewSessionTicket:
        (void)parse_new_session_ticket(m->body);
        break;
      case HandshakeType::kKeyUpdate:
        (void)parse_key_update(m->body);
        break;
      default:
        break;
    }
  }
}

const CipherSuite& suite_of(std::uint8_t b) {
  static constexpr std::uint16_t kIds[] = {kTlsAes128GcmSha256, kTlsAes256GcmSha384, kTlsChaCha20Poly1305Sha256};
  return *find_cipher_suite(kIds[b % 3]);
}

// One protected record around `inner` (content, type, padding as given).
Bytes seal_raw(const CipherSuite& suite, ByteView secret, std::uint64_t sequence, ByteView inner) {
  TrafficKeys keys = *traffic_keys(suite, secret);
  std::uint8_t nonce[kIvLen];
  std::memcpy(nonce, keys.iv.data(), kIvLen);
  for (int i = 0; i < 8; ++i) nonce[kIvLen - 1 - i] ^= static_cast<std::uint8_t>(sequence >> (8 * i));
  std::size_t sealed = inner.size() + kAeadTagLen;
  Bytes out = {23, 3, 3, static_cast<std::uint8_t>(sealed >> 8), static_cast<std::uint8_t>(sealed)};
  out.resize(5 + sealed);
  const EVP_CIPHER* cipher = suite.aead == AeadAlgorithm::kAes128Gcm   ? EVP_aes_128_gcm()
                             : suite.aead == AeadAlgorithm::kAes256Gcm ? EVP_aes_256_gcm()
                                                                       : EVP_chacha20_poly1305();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, keys.key.data(), nonce);
  EVP_EncryptUpdate(ctx, nullptr, &len, out.data(), 5);
  if (!inner.empty()) EVP_EncryptUpdate(ctx, out.data() + 5, &len, inner.data(), static_cast<int>(inner.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + 5 + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagLen, out.data() + 5 + inner.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

void fuzz_records(ByteView in) {
  if (in.empty()) return;
  const CipherSuite& suite = suite_of(in[0]);
  Bytes secret(suite.hash_len, 0x42);
  auto opener = RecordProtection::create(suite, secret);
  check(opener.has_value());
  RecordReader reader;
  Bytes stream;
  // Chunks of the input, each the inner plaintext of one record; the
  // sizes come from the input too.
  std::size_t at = 1;
  for (std::uint64_t seq = 0; at < in.size(); ++seq) {
    std::size_t n = std::min<std::size_t>(in[at] * 71 % 1200, in.size() - at - 1);
    Bytes record = seal_raw(suite, secret, seq, in.subspan(at + 1, n));
    stream.insert(stream.end(), record.begin(), record.end());
    at += 1 + n;
  }
  reader.feed(stream);
  Bytes content;
  for (;;) {
    auto r = reader.next();
    if (!r || !*r) break;
    auto type = opener->open(**r, content);
    if (type) check(content.size() <= kMaxPlaintext);
  }
  // The same stream as raw records, unsealed, and cut anywhere.
  RecordReader raw;
  raw.feed(in.subspan(1));
  for (;;) {
    auto r = raw.next();
    if (!r || !*r) break;
    check((*r)->body.size() <= kMaxCiphertext);
  }
}

std::shared_ptr<const Context> context() {
  static std::shared_ptr<const Context> c = [] {
    CountingRandom random;
    return *Context::create({.server_name = "fuzz.test", .alpn = {"h2", "http/1.1"}}, random);
  }();
  return c;
}

std::shared_ptr<const Context> resuming_context() {
  static std::shared_ptr<const Context> c = [] {
    CountingRandom random;
    return *Context::create({.server_name = "fuzz.test", .alpn = {"h2", "http/1.1"}, .session_tickets = 4}, random);
  }();
  return c;
}

Hooks accept_any_certificate() {
  Hooks hooks;
  hooks.verify = [](std::span<const Bytes>, std::string_view) { return base::ok(); };
  hooks.verify_name = "any";
  return hooks;
}

constexpr std::uint8_t kFuzzPsk = 0x33;

// A client; with `resume`, one that offers a session ticket whose PSK is 32
// bytes of kFuzzPsk.
std::unique_ptr<Client> make_client(base::Random& random, bool resume) {
  auto c = std::make_unique<Client>(resume ? resuming_context() : context(), random, accept_any_certificate(),
                                    std::string(), resume ? "fuzz:443" : "");
  if (resume) {
    resuming_context()->sessions()->put(
        c->ticket_key(),
        SessionTicket{
            .ticket = {1, 2, 3, 4}, .psk = Bytes(32, kFuzzPsk), .cipher_suite = kTlsAes128GcmSha256, .age_add = 77},
        3600);
  }
  return c;
}

// Feeds the client in pieces whose sizes the input's bytes give.
void feed_pieces(Client& client, ByteView in) {
  std::optional<base::Error> failed;
  std::size_t at = 0;
  while (at < in.size()) {
    std::size_t n = std::min<std::size_t>(1 + in[at] % 97, in.size() - at);
    auto fed = client.feed(in.subspan(at, n));
    if (failed) {
      check(!fed && fed.error() == *failed);
    } else if (!fed) {
      failed = fed.error();
    }
    at += n;
  }
  (void)client.end_of_input();
  (void)client.write(as_bytes("after"));
}

void fuzz_client(ByteView in, bool resume) {
  CountingRandom random;
  auto made = make_client(random, resume);
  Client& client = *made;
  check(client.start().has_value());
  check(client.offered_ticket() == resume);
  (void)client.take_output();
  feed_pieces(client, in);
}

void fuzz_flight(ByteView in, bool resume) {
  CountingRandom random;
  auto made = make_client(random, resume);
  Client& client = *made;
  check(client.start().has_value());
  check(client.offered_ticket() == resume);
  Bytes hello = client.take_output();
  // The server's side: the client's X25519 share, a ServerHello for it.
  HandshakeReader reader(1 << 16);
  RecordReader records;
  records.feed(hello);
  while (auto r = records.next()) {
    if (!*r) break;
    (void)reader.add((*r)->body);
  }
  auto ch_message = reader.next();
  check(ch_message.has_value());
  Bytes ch_raw(ch_message->raw.begin(), ch_message->raw.end());
  auto ch = parse_client_hello(ByteView(ch_raw).subspan(4));
  check(ch.has_value());
  ByteView client_share;
  Reader ks(find_extension(ch->extensions, ext::kKeyShare)->data);
  ByteView list;
  ks.vec(2, list);
  Reader l(list);
  while (!l.empty()) {
    std::uint16_t group = 0;
    ByteView key;
    l.u16(group);
    l.vec(2, key);
    if (group == kGroupX25519) client_share = key;
  }
  CountingRandom server_random;
  auto share = KeyShare::generate(kGroupX25519, server_random);
  Bytes body;
  Writer w(body);
  w.u16(0x0303);
  w.bytes(Bytes(32, 0x77));
  auto sid = w.open(1);
  w.bytes(ch->session_id);
  w.close(sid);
  w.u16(kTlsAes128GcmSha256);
  w.u8(0);
  auto exts = w.open(2);
  w.u16(ext::kSupportedVersions);
  w.u16(2);
  w.u16(0x0304);
  w.u16(ext::kKeyShare);
  auto k = w.open(2);
  w.u16(kGroupX25519);
  auto key = w.open(2);
  w.bytes(share->public_key());
  w.close(key);
  w.close(k);
  if (resume) {
    w.u16(ext::kPreSharedKey);
    w.u16(2);
    w.u16(0);
  }
  w.close(exts);
  Bytes sh;
  write_handshake(HandshakeType::kServerHello, body, sh);
  const CipherSuite& suite = *find_cipher_suite(kTlsAes128GcmSha256);
  Transcript transcript;
  transcript.add(ch_raw);
  transcript.add(sh);
  check(transcript.select(suite).has_value());
  KeySchedule schedule(suite);
  Bytes psk = resume ? Bytes(32, kFuzzPsk) : Bytes();
  check(schedule.derive_handshake(*share->shared_secret(client_share), *transcript.hash(), psk).has_value());

  Bytes wire;
  write_plaintext_record(ContentType::kHandshake, sh, wire);
  // The input as inner plaintexts of handshake records, cut where its bytes say.
  std::size_t at = 0;
  for (std::uint64_t seq = 0; at < in.size(); ++seq) {
    std::size_t n = std::min<std::size_t>(1 + in[at] * 53 % 3000, in.size() - at - 1);
    Bytes inner(in.begin() + static_cast<std::ptrdiff_t>(at + 1), in.begin() + static_cast<std::ptrdiff_t>(at + 1 + n));
    inner.push_back(static_cast<std::uint8_t>(ContentType::kHandshake));
    Bytes record = seal_raw(suite, schedule.server_handshake_secret(), seq, inner);
    wire.insert(wire.end(), record.begin(), record.end());
    at += 1 + n;
  }
  feed_pieces(client, wire);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      fuzz_messages(in);
      break;
    case 1:
      fuzz_records(in);
      break;
    case 2:
      fuzz_client(in, data[0] & 4);
      break;
    case 3:
      fuzz_flight(in, data[0] & 4);
      break;
  }
  return 0;
}
