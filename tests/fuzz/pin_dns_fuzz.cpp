// libFuzzer target for the answers of the service resolver that the pin
// source reads (src/altls/pins). The first byte picks the reader:
//   0  a TLSA answer to "_443._tcp.site.zarn.": a set it gives holds only
//      64-digit lower-case digests; a failure is one of its two kinds;
//   1  an A answer about "site.zarn": an address ends in ":443";
//   2  a name read at the offset in the second byte: it ends in "." and the
//      offset stays within the message.
//
// Built and run by tests/fuzz/run.sh (target pin_dns).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "altls/pins/dns.h"
#include "altls/pins/errors.h"
#include "altls/pins/resolver.h"

using namespace tavik::altls::pins;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void fuzz_tlsa(std::span<const std::uint8_t> in) {
  auto set = pins_from_answer(in, "_443._tcp.site.zarn.");
  if (!set) {
    check(set.error().is(ErrNoPin) || set.error().is(ErrNameUnknown));
    return;
  }
  for (const auto& d : set->Digests) {
    check(d.size() == 64);
    for (char c : d) check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  check(set->ttl.count() >= 0);
}

void fuzz_a(std::span<const std::uint8_t> in) {
  auto addr = addr_from_answer(in, "site.zarn");
  if (!addr) {
    check(addr.error().is(ErrResolverDown) || addr.error().is(ErrUnreachable));
    return;
  }
  check(addr->size() >= 11 && addr->ends_with(":443"));
}

void fuzz_name(std::span<const std::uint8_t> in) {
  if (in.empty()) return;
  std::size_t offset = in[0];
  const auto message = in.subspan(1);
  const std::size_t start = offset;
  auto name = read_dns_name(message, offset);
  if (!name) {
    check(offset == start);
    return;
  }
  check(!name->empty() && name->back() == '.');
  check(name->size() <= 4 * kMaxNameWire);
  check(offset > start && offset <= message.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      fuzz_tlsa(in);
      break;
    case 1:
      fuzz_a(in);
      break;
    default:
      fuzz_name(in);
      break;
  }
  return 0;
}
