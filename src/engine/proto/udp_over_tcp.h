#pragma once
// UDP over TCP, version 2: datagrams carried in one stream that a proxy
// protocol opens to the magic destination "sp.v2.udp-over-tcp.arpa" (from
// the format's public description). The stream starts with a request
//   isConnect (u8) || SOCKS5 address of the request's destination
// and then carries, with isConnect 0 (the form used here: every datagram
// names its own destination, answers their source), packets of the version 1
// stream format both ways:
//   ATYP || address || port (u16 BE) || length (u16 BE) || payload
// where ATYP is 0x00 IPv4, 0x01 IPv6, 0x02 domain (length-prefixed) — the
// SOCKS5 layout with its own type numbers.
//
// The description gives no port for the magic destination; we send port 0.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/proto/target.h"

namespace tavik::engine::uot {

inline constexpr std::string_view kMagicHostV2 = "sp.v2.udp-over-tcp.arpa";
inline constexpr std::size_t kMaxPayload = 0xFFFF;
// The largest whole packet: a 255-byte domain address, port, length, payload.
inline constexpr std::size_t kMaxPacket = 1 + 1 + 255 + 2 + 2 + kMaxPayload;

// The destination the carrying stream is opened to.
Target magic_destination();

// The request that starts the stream; `destination` is the first datagram's.
[[nodiscard]] base::Status append_request(bool connect, const Target& destination, std::vector<std::uint8_t>& out);

// Appends one packet. A payload over kMaxPayload or an address that cannot
// be written is an error and appends nothing.
[[nodiscard]] base::Status append_packet(const Target& address, std::span<const std::uint8_t> payload,
                                         std::vector<std::uint8_t>& out);

struct Packet {
  Target address;
  std::size_t payload_offset = 0;
  std::size_t payload_size = 0;
  std::size_t size = 0;  // the whole packet
};

// Reads one packet from the front of `in`: nullopt while more bytes are
// needed; an error for an unknown address type or a bad domain.
[[nodiscard]] base::Result<std::optional<Packet>> parse_packet(std::span<const std::uint8_t> in);

}  // namespace tavik::engine::uot
