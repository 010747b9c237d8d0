#include "engine/proto/udp_over_tcp.h"

#include <algorithm>
#include <array>

#include "engine/proto/socks_address.h"

namespace tavik::engine::uot {
namespace {

constexpr proto::AddressTypes kUotTypes{0x00, 0x02, 0x01};
// The longest address: type, length, 255-byte domain, port.
constexpr std::size_t kUotMaxAddress = 1 + 1 + 255 + 2;

}  // namespace

Target magic_destination() { return Target::domain(std::string(kMagicHostV2), 0); }

base::Status append_request(bool connect, const Target& destination, std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> request{static_cast<std::uint8_t>(connect ? 1 : 0)};
  if (auto st = proto::append_socks_address(destination, request); !st) return st;
  out.insert(out.end(), request.begin(), request.end());
  return base::ok();
}

base::Status append_packet(const Target& address, std::span<const std::uint8_t> payload,
                           std::vector<std::uint8_t>& out) {
  if (payload.size() > kMaxPayload) return base::fail("udp over tcp: payload too large");
  std::vector<std::uint8_t> head;
  if (auto st = proto::append_host(address, kUotTypes, head); !st) return st;
  for (std::size_t v : {std::size_t{address.port}, payload.size()}) {
    head.push_back(static_cast<std::uint8_t>(v >> 8));
    head.push_back(static_cast<std::uint8_t>(v));
  }
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return base::ok();
}

base::Result<std::optional<Packet>> parse_packet(std::span<const std::uint8_t> in) {
  if (in.empty()) return std::nullopt;
  // The SOCKS5 reader does the work once the type byte is translated.
  std::array<std::uint8_t, kUotMaxAddress> socks{};
  std::size_t n = std::min(in.size(), socks.size());
  std::copy_n(in.begin(), n, socks.begin());
  switch (in[0]) {
    case 0x00:
      socks[0] = 0x01;
      break;
    case 0x01:
      socks[0] = 0x04;
      break;
    case 0x02:
      socks[0] = 0x03;
      break;
    default:
      return base::fail("udp over tcp: unknown address type");
  }
  auto addr = proto::parse_socks_address(std::span(socks).first(n));
  if (!addr) return base::fail("udp over tcp: " + addr.error().message());
  if (!*addr) return std::nullopt;
  std::size_t at = (*addr)->size;
  if (in.size() < at + 2) return std::nullopt;
  std::size_t length = std::size_t{in[at]} << 8 | in[at + 1];
  std::size_t offset = at + 2;
  if (in.size() < offset + length) return std::nullopt;
  return Packet{(*addr)->target, offset, length, offset + length};
}

}  // namespace tavik::engine::uot
