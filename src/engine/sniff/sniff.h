#pragma once
// Sniffers: the server name a connection or datagram asks for, read from its
// first bytes, so that domain rules apply to connections made by address.
// Pure functions over bytes; each answers "this name", "need more bytes"
// (the protocol fits so far but the name has not arrived) or "not this
// protocol", distinctly.
//
//   tls   a TLS ClientHello's server_name (RFC 8446 4.1.2, RFC 6066 3), also
//         when the hello spans several records;
//   http  an HTTP/1 request's Host field (RFC 9112 3.2), port removed;
//   quic  a QUIC version 1 client Initial (RFC 9000 17.2.2, RFC 9001 5):
//         keys from the Destination Connection ID, header protection
//         removed, payload opened, CRYPTO frames put back in order, then the
//         ClientHello read as for TLS. A hello too long for one datagram
//         needs the following ones: pass every datagram seen so far.
//
// Written by hand: no library parses these without also running the
// protocol (OpenSSL would want to be the server), and sniffing must take
// partial, hostile input without state.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tavik::engine::sniff {

using ByteView = std::span<const std::uint8_t>;

enum class Outcome { kName, kNeedMore, kNotThis };

struct Sniffed {
  Outcome outcome = Outcome::kNotThis;
  std::string name;  // lower case; set with kName only
  friend bool operator==(const Sniffed&, const Sniffed&) = default;
};

// Bounds: past these many bytes without a name, a sniffer gives up.
inline constexpr std::size_t kMaxHelloLen = 1 << 16;
inline constexpr std::size_t kMaxHttpHeadLen = 8192;

Sniffed sniff_tls(ByteView first_bytes);
Sniffed sniff_http(ByteView first_bytes);
Sniffed sniff_quic(std::span<const ByteView> datagrams);
Sniffed sniff_quic(ByteView datagram);
// TLS, then HTTP: for the first bytes of a TCP connection.
Sniffed sniff_stream(ByteView first_bytes);

// The server_name of a whole ClientHello handshake message (header
// included); kNeedMore when `message` is only its beginning. Shared by the
// TLS and QUIC sniffers.
Sniffed client_hello_name(ByteView message);

}  // namespace tavik::engine::sniff
