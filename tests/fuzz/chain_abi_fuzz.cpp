// libFuzzer target for what a registry chain provider sends back: the first
// byte picks the layer, the rest is the input.
//   0  the ABI answer (bytes, address, bool) through decode_resolve_answer
//   1  a JSON-RPC reply body through eth_call_result, then its bytes as an answer
//   2  a record text through the TLSA, A and CNAME decoders
// Besides crashes, it traps when decoded record data does not lie inside the
// answer, or when an answer that ethers-style encoding would produce from the
// decoded data does not decode back to it.
//
// Built and run by tests/fuzz/run.sh (target chain_abi).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "altls/pins/chain_abi.h"
#include "altls/pins/chain_records.h"
#include "altls/pins/errors.h"

using namespace tavik::altls::pins;

namespace {

void chain_check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "chain_abi_fuzz.cpp:%d: check failed\n", line);
  std::abort();
}

// The answer a contract gives for existing record data: offset 96, a zero
// address, true, then the length and the padded bytes.
Bytes canonical_answer(const Bytes& data) {
  Bytes out(96, 0);
  out[31] = 96;
  out[95] = 1;
  Bytes length(32, 0);
  for (int i = 0; i < 8; ++i) length[31 - i] = static_cast<std::uint8_t>(data.size() >> (8 * i));
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), data.begin(), data.end());
  out.resize(out.size() + (32 - data.size() % 32) % 32, 0);
  return out;
}

void check_answer(std::span<const std::uint8_t> answer) {
  auto data = decode_resolve_answer(answer);
  if (!data) {
    chain_check(data.error().is(ErrChainUnsettled));
    return;
  }
  chain_check(data->size() <= answer.size());
  auto again = decode_resolve_answer(canonical_answer(*data));
  chain_check(again.has_value() && *again == *data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] % 3) {
    case 0:
      check_answer(rest);
      break;
    case 1:
      if (auto answer = eth_call_result("http://127.0.0.1:8545", text)) check_answer(*answer);
      break;
    default: {
      const PinSet set = decode_chain_tlsa(text);
      for (const auto& d : set.Digests) chain_check(d.size() == 64);
      if (auto a = decode_chain_a(text)) chain_check(ipv4_of(a->ip).has_value());
      if (auto c = decode_chain_cname(text)) chain_check(!c->target.empty());
      break;
    }
  }
  return 0;
}
