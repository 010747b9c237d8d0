// libFuzzer target for the SOCKS5 address codec that SOCKS5, trojan and
// Shadowsocks share. Any input is decoded; what decodes must be encoded to
// bytes that decode to the same destination and size, every strict prefix
// of a decoded address must ask for more bytes. The same input is also
// decoded as a UDP-over-TCP packet (the same address codec with other type
// numbers, then a length and payload), with the same checks.
//
// Built and run by tests/fuzz/run.sh (target socks_address).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <vector>

#include "engine/proto/socks_address.h"
#include "engine/proto/udp_over_tcp.h"

using namespace tavik::engine;

namespace {

void addr_check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "socks_address_fuzz.cpp:%d: check failed\n", line);
  std::abort();
}

void check_uot_packet(std::span<const std::uint8_t> in) {
  auto parsed = uot::parse_packet(in);
  if (!parsed || !*parsed) return;
  const uot::Packet& p = **parsed;
  addr_check(p.size <= in.size() && p.payload_offset + p.payload_size == p.size);
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, p.size / 2, p.size - 1}) {
    if (cut >= p.size) continue;
    auto part = uot::parse_packet(in.first(cut));
    addr_check(part.has_value() && !part->has_value());
  }
  auto payload = in.subspan(p.payload_offset, p.payload_size);
  std::vector<std::uint8_t> encoded;
  addr_check(uot::append_packet(p.address, payload, encoded).has_value());
  auto again = uot::parse_packet(encoded);
  addr_check(again.has_value() && again->has_value());
  addr_check((*again)->address == p.address && (*again)->size == encoded.size());
  addr_check(std::equal(payload.begin(), payload.end(), encoded.begin() + (*again)->payload_offset,
                        encoded.begin() + (*again)->payload_offset + (*again)->payload_size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  check_uot_packet(in);
  auto parsed = proto::parse_socks_address(in);
  if (!parsed || !*parsed) return 0;
  const auto& [target, used] = **parsed;
  addr_check(used <= size);
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, used / 2, used - 1}) {
    if (cut >= used) continue;
    auto part = proto::parse_socks_address(in.first(cut));
    addr_check(part.has_value() && !part->has_value());
  }
  std::vector<std::uint8_t> encoded;
  addr_check(proto::append_socks_address(target, encoded).has_value());
  auto again = proto::parse_socks_address(encoded);
  addr_check(again.has_value() && again->has_value());
  addr_check((*again)->target == target);
  addr_check((*again)->size == encoded.size());
  return 0;
}
