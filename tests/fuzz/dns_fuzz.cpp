// libFuzzer target for the TUN mode's DNS and the sniffers. The first byte
// picks what the rest feeds:
//   0  the DNS decoder; a message it accepts must encode and decode again to
//      the same message;
//   1  the resolver's raw query path (fake addresses, a predefined rule, an
//      answer cache, a "local" server that answers from the query): any
//      answer it gives must decode, carry the query's id and be a response;
//   2  the stream sniffers (TLS ClientHello, HTTP Host), whole and cut;
//   3  the QUIC Initial sniffer, the input cut into datagrams.
// A name a sniffer returns is never empty.
//
// Built and run by tests/fuzz/run.sh (target dns).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/config_object.h"
#include "engine/dns/resolver.h"
#include "engine/sniff/sniff.h"

using namespace tavik;
using namespace tavik::engine;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void fuzz_codec(dns::ByteView in) {
  auto m = dns::parse(in);
  if (!m) return;
  auto wire = dns::encode(*m);
  check(wire.has_value());
  auto again = dns::parse(*wire);
  check(again.has_value() && *again == *m);
}

dns::Resolver& resolver() {
  static std::unique_ptr<dns::Resolver> r = [] {
    auto section = nlohmann::json::parse(R"({
      "servers": [{"type": "fakeip", "tag": "fake", "inet4_range": "198.18.0.0/30", "inet6_range": "fc00::/126"},
                  {"type": "local", "tag": "local"}],
      "final": "local", "strategy": "ipv4_only", "independent_cache": true,
      "rules": [{"query_type": ["HTTPS"], "action": "predefined", "rcode": "NOTIMP"},
                {"domain_suffix": ["a"], "action": "predefined", "answer": ["a. 5 IN A 192.0.2.1"]},
                {"query_type": ["A", "AAAA"], "server": "fake", "rewrite_ttl": 1}]})");
    ConfigObject o(section, "dns");
    auto config = dns::parse_dns_config(o);
    check(config.has_value());
    dns::ResolverDeps deps;
    deps.clock = [] { return std::chrono::steady_clock::time_point{}; };
    deps.local = [](dns::ByteView q) -> base::Result<dns::Bytes> {
      auto m = dns::parse(q);
      if (!m) return base::fail("bad query");
      auto r = dns::reply_to(*m, dns::kRcodeNoError);
      r.answers.push_back(dns::address_record(m->questions.at(0).name, std::array<std::uint8_t, 4>{1, 2, 3, 4}, 30));
      auto wire = dns::encode(r);
      if (!wire) return base::fail("cannot encode");
      return *wire;
    };
    return std::move(*dns::Resolver::create(std::move(*config), std::move(deps)));
  }();
  return *r;
}

void fuzz_resolver(dns::ByteView in) {
  dns::Bytes out = resolver().answer(in);
  if (out.empty()) return;
  auto m = dns::parse(out);
  check(m.has_value());
  check(m->response() && in.size() >= 2 && m->id == (in[0] << 8 | in[1]));
}

void check_sniffed(const sniff::Sniffed& s) {
  check(s.outcome == sniff::Outcome::kName ? !s.name.empty() : s.name.empty());
}

void fuzz_stream(sniff::ByteView in) {
  check_sniffed(sniff::sniff_stream(in));
  check_sniffed(sniff::sniff_http(in));
  check_sniffed(sniff::sniff_tls(in));
  // A name found in a prefix is found the same in the whole.
  auto half = sniff::sniff_tls(in.first(in.size() / 2));
  if (half.outcome == sniff::Outcome::kName) check(sniff::sniff_tls(in) == half);
}

void fuzz_quic(sniff::ByteView in) {
  // Datagrams cut where the input's bytes say.
  std::vector<sniff::ByteView> datagrams;
  std::size_t at = 0;
  while (at < in.size() && datagrams.size() < 8) {
    std::size_t n = std::min<std::size_t>(1 + in[at] * 11, in.size() - at - 1);
    datagrams.push_back(in.subspan(at + 1, n));
    at += 1 + n;
  }
  check_sniffed(sniff::sniff_quic(datagrams));
  check_sniffed(sniff::sniff_quic(in));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      fuzz_codec(in);
      break;
    case 1:
      fuzz_resolver(in);
      break;
    case 2:
      fuzz_stream(in);
      break;
    case 3:
      fuzz_quic(in);
      break;
  }
  return 0;
}
