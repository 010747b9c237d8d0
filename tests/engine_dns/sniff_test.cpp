#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/random.h"
#include "engine/sniff/sniff.h"
#include "engine/tls13/client.h"
#include "engine/tls13/key_schedule.h"

namespace tavik::engine::sniff {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string data_file(const std::string& name) {
  return std::string(TAVIK_SOURCE_DIR) + "/tests/engine_dns/data/" + name;
}

Bytes read_binary(const std::string& name) {
  std::ifstream in(data_file(name), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes from_hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes read_hex(const std::string& name) {
  std::ifstream in(data_file(name));
  return from_hex(std::string(std::istreambuf_iterator<char>(in), {}));
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Sniffed name(const char* n) { return {Outcome::kName, n}; }
const Sniffed kNeedMore{Outcome::kNeedMore, {}};
const Sniffed kNotThis{Outcome::kNotThis, {}};

// Our own TLS client's first flight for `server_name`.
Bytes tls13_hello(const std::string& server_name) {
  auto context = engine::tls13::Context::create({.server_name = server_name, .alpn = {"h2"}}, base::crypto_random());
  EXPECT_TRUE(context);
  engine::tls13::Client client(*context, base::crypto_random());
  EXPECT_TRUE(client.start());
  return client.take_output();
}

// The handshake messages of `records` put into records of at most `size`
// bytes each (the record layer may cut a message anywhere).
Bytes reframe(const Bytes& records, std::size_t size) {
  Bytes body;
  for (std::size_t at = 0; at + 5 <= records.size();) {
    std::size_t len = static_cast<std::size_t>(records[at + 3]) << 8 | records[at + 4];
    body.insert(body.end(), records.begin() + static_cast<std::ptrdiff_t>(at + 5),
                records.begin() + static_cast<std::ptrdiff_t>(at + 5 + len));
    at += 5 + len;
  }
  Bytes out;
  for (std::size_t at = 0; at < body.size(); at += size) {
    std::size_t n = std::min(size, body.size() - at);
    out.insert(out.end(), {22, 3, 1, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
               body.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return out;
}

void expect_every_prefix_needs_more(const Bytes& whole, Sniffed (*sniffer)(ByteView), const char* what) {
  for (std::size_t n = 0; n < whole.size(); ++n)
    ASSERT_EQ(sniffer(ByteView(whole).first(n)), kNeedMore) << what << ": first " << n << " bytes";
}

TEST(SniffTls, NamesFromRealClientHellos) {
  const Bytes openssl = read_binary("openssl_client_hello.bin");  // openssl s_client -servername Media.Example.ORG
  ASSERT_GT(openssl.size(), 100u);
  const Bytes ours = tls13_hello("www.example.net");
  struct Case {
    const char* what;
    Bytes bytes;
    Sniffed want;
  };
  const Case cases[] = {
      {"openssl s_client", openssl, name("media.example.org")},
      {"our client", ours, name("www.example.net")},
      {"openssl in records of 40 bytes", reframe(openssl, 40), name("media.example.org")},
      {"ours in records of 1 byte", reframe(ours, 1), name("www.example.net")},
      {"our client to an address (no server_name)", tls13_hello("192.0.2.1"), kNotThis},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sniff_tls(c.bytes), c.want) << c.what;
    EXPECT_EQ(sniff_stream(c.bytes), c.want) << c.what;
    if (c.want.outcome == Outcome::kName) expect_every_prefix_needs_more(c.bytes, sniff_tls, c.what);
  }
}

TEST(SniffTls, OtherBytesAreNotTls) {
  Bytes hello = tls13_hello("www.example.net");
  Bytes app_data = hello;
  app_data[0] = 23;
  Bytes old_version = hello;
  old_version[1] = 2;
  Bytes server_hello = hello;
  server_hello[5] = 2;
  Bytes empty_record = {22, 3, 1, 0, 0};
  Bytes oversized = {22, 3, 1, 0x48, 0x01};
  // A whole hello without extensions: version, random, empty session id,
  // one suite, null compression.
  Bytes bare = {22, 3, 1, 0, 45, 1, 0, 0, 41, 3, 3};
  bare.insert(bare.end(), 32, 7);
  bare.insert(bare.end(), {0, 0, 2, 0x13, 0x01, 1, 0});
  // A record that ends the hello early and then another content type.
  Bytes cut = reframe(hello, 30);
  cut.resize(35);
  cut.insert(cut.end(), {21, 3, 3, 0, 2, 2, 40});
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"application data record", app_data}, {"SSL 2 version", old_version},
      {"ServerHello", server_hello},         {"empty record", empty_record},
      {"oversized record", oversized},       {"hello without extensions", bare},
      {"alert after a fragment", cut},       {"HTTP", bytes_of("GET / HTTP/1.1\r\n")},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_tls(c.bytes), kNotThis) << c.what;
}

TEST(SniffHttp, HostOfRequests) {
  const Bytes curl = read_binary("curl_request.bin");  // curl -H "Host: WWW.Example.com:8080"
  struct Case {
    const char* what;
    std::string text;
    Sniffed want;
  };
  const Case cases[] = {
      {"start of a method", "GE", kNeedMore},
      {"request line not ended", "GET /index.html HTT", kNeedMore},
      {"no field yet", "GET / HTTP/1.1\r\n", kNeedMore},
      {"host line not ended", "GET / HTTP/1.1\r\nHost: a.exam", kNeedMore},
      {"other fields first", "POST /x HTTP/1.1\r\nX-Host: evil\r\nhOST:  good.example \r\n", name("good.example")},
      {"IPv6 literal with port", "GET / HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\n\r\n", name("2001:db8::1")},
      {"CONNECT", "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n", name("a.example")},
      {"no Host at all", "GET / HTTP/1.0\r\nAccept: */*\r\n\r\n", kNotThis},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", kNotThis},
      {"lower-case method", "get / HTTP/1.1\r\nHost: a\r\n\r\n", kNotThis},
      {"not HTTP/1", "GET / SPDY/3\r\nHost: a\r\n\r\n", kNotThis},
      {"space in the host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", kNotThis},
      {"empty host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", kNotThis},
      {"empty brackets", "GET HTTP/1.1\r\nHost:[]a\r\n", kNotThis},
      {"brackets around a name", "GET / HTTP/1.1\r\nHost: [evil.example]\r\n\r\n", kNotThis},
      {"TLS", "\x16\x03\x01", kNotThis},
      {"head too long", "GET / HTTP/1.1\r\nX: " + std::string(kMaxHttpHeadLen, 'a'), kNotThis},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_http(bytes_of(c.text)), c.want) << c.what;
  EXPECT_EQ(sniff_http(curl), name("www.example.com"));
  EXPECT_EQ(sniff_stream(curl), name("www.example.com"));
  std::string head(curl.begin(), curl.end());
  std::size_t host_end = head.find("\r\n", head.find("Host:")) + 2;
  expect_every_prefix_needs_more(Bytes(curl.begin(), curl.begin() + static_cast<std::ptrdiff_t>(host_end - 1)),
                                 sniff_http, "curl");
}

// Client Initial packets made here, so that a hello can be spread over
// several: AES-128-GCM and AES header protection with the version 1 initial
// keys (checked below against the published example packet).
Bytes protect_initial(const Bytes& dcid, std::uint32_t pn, Bytes payload, std::size_t pad_to) {
  const auto* suite = engine::tls13::find_cipher_suite(engine::tls13::kTlsAes128GcmSha256);
  const Bytes salt = from_hex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a");
  auto secret =
      engine::tls13::hkdf_expand_label(*suite, *engine::tls13::hkdf_extract(*suite, salt, dcid), "client in", {}, 32);
  auto key = *engine::tls13::hkdf_expand_label(*suite, *secret, "quic key", {}, 16);
  auto iv = *engine::tls13::hkdf_expand_label(*suite, *secret, "quic iv", {}, 12);
  auto hp = *engine::tls13::hkdf_expand_label(*suite, *secret, "quic hp", {}, 16);
  if (payload.size() < pad_to) payload.resize(pad_to, 0);  // PADDING frames
  Bytes header = {0xc3, 0, 0, 0, 1, static_cast<std::uint8_t>(dcid.size())};
  header.insert(header.end(), dcid.begin(), dcid.end());
  std::size_t length = 4 + payload.size() + 16;
  header.insert(header.end(), {0, 0, static_cast<std::uint8_t>(0x40 | length >> 8), static_cast<std::uint8_t>(length)});
  std::size_t pn_at = header.size();
  for (int i = 3; i >= 0; --i) header.push_back(static_cast<std::uint8_t>(pn >> (8 * i)));
  Bytes nonce = iv;
  for (int i = 0; i < 4; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
  Bytes sealed(payload.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, nullptr, &len, header.data(), static_cast<int>(header.size()));
  EVP_EncryptUpdate(ctx, sealed.data(), &len, payload.data(), static_cast<int>(payload.size()));
  EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + payload.size());
  std::uint8_t mask[16];
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, hp.data(), nullptr);
  EVP_EncryptUpdate(ctx, mask, &len, sealed.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  header[0] ^= mask[0] & 0x0f;
  for (int i = 0; i < 4; ++i) header[pn_at + static_cast<std::size_t>(i)] ^= mask[1 + i];
  header.insert(header.end(), sealed.begin(), sealed.end());
  return header;
}

// A CRYPTO frame carrying `data` at `offset` (two-byte varints).
Bytes crypto_frame(std::size_t offset, const Bytes& data) {
  Bytes f = {0x06, static_cast<std::uint8_t>(0x40 | offset >> 8), static_cast<std::uint8_t>(offset),
             static_cast<std::uint8_t>(0x40 | data.size() >> 8), static_cast<std::uint8_t>(data.size())};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

TEST(SniffQuic, PublishedClientInitial) {
  const Bytes packet = read_hex("quic_client_initial.hex");
  ASSERT_EQ(packet.size(), 1200u);
  EXPECT_EQ(sniff_quic(packet), name("example.com"));
  // The packet-making helper reproduces it from its plaintext, so the
  // packets it makes below are what a client sends.
  const Bytes dcid = from_hex("8394c8f03e515708");
  EXPECT_EQ(protect_initial(dcid, 2, read_hex("quic_client_initial_crypto.hex"), 1162), packet);

  struct Case {
    const char* what;
    Bytes datagram;
  };
  Bytes flipped = packet;
  flipped[600] ^= 1;
  Bytes version2 = packet;
  version2[4] = 2;
  Bytes short_header = packet;
  short_header[0] = 0x40;
  Bytes handshake_type = packet;
  handshake_type[0] ^= 0x20;
  Bytes long_cid = packet;
  long_cid[5] = 21;
  const Case cases[] = {
      {"a payload bit flipped", flipped},
      {"another version", version2},
      {"short header", short_header},
      {"Handshake packet type", handshake_type},
      {"connection id too long", long_cid},
      {"cut short", Bytes(packet.begin(), packet.begin() + 600)},
      {"DNS", from_hex("12340100000100000000000003777777076578616d706c6503636f6d0000010001")},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_quic(c.datagram), kNotThis) << c.what;
}

TEST(SniffQuic, HelloSpreadOverPacketsAndDatagrams) {
  const Bytes dcid = from_hex("0011223344556677");
  // The ClientHello of our TLS client, without its record header.
  Bytes hello = tls13_hello("video.example.com");
  hello.erase(hello.begin(), hello.begin() + 5);
  ASSERT_GT(hello.size(), 200u);
  std::size_t half = hello.size() / 2;
  Bytes first(hello.begin(), hello.begin() + static_cast<std::ptrdiff_t>(half));
  Bytes second(hello.begin() + static_cast<std::ptrdiff_t>(half), hello.end());
  Bytes p0 = protect_initial(dcid, 0, crypto_frame(half, second), 0);  // the end, sent first
  Bytes p1 = protect_initial(dcid, 1, crypto_frame(0, first), 0);
  Bytes ack_ping = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};  // ACK of packet 0, then PING
  Bytes p2 = protect_initial(dcid, 2, ack_ping, 30);

  const ByteView only_end[] = {p0};
  const ByteView only_start[] = {p1};
  const ByteView both[] = {p0, p1};
  Bytes coalesced = p1;
  coalesced.insert(coalesced.end(), p0.begin(), p0.end());
  coalesced.insert(coalesced.end(), 20, 0);  // padding after the last packet
  const ByteView with_frames[] = {p2, coalesced};
  EXPECT_EQ(sniff_quic(std::span<const ByteView>(only_end)), kNeedMore);
  EXPECT_EQ(sniff_quic(std::span<const ByteView>(only_start)), kNeedMore);
  EXPECT_EQ(sniff_quic(std::span<const ByteView>(both)), name("video.example.com"));
  EXPECT_EQ(sniff_quic(coalesced), name("video.example.com"));
  EXPECT_EQ(sniff_quic(std::span<const ByteView>(with_frames)), name("video.example.com"));
  // A frame type that does not belong in an Initial packet (STREAM).
  EXPECT_EQ(sniff_quic(protect_initial(dcid, 3, {0x08, 0x00, 0x01, 0x61}, 30)), kNotThis);
}

}  // namespace
}  // namespace tavik::engine::sniff
