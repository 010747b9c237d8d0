#pragma once
// The registry contract's wire form: the call data of
// resolve(bytes name, bytes rtype) in the contract ABI's standard encoding,
// the JSON-RPC eth_call request that carries it, and the decoding of the
// provider's answer, the ABI tuple (bytes data, address owner, bool exists).
//
// Written by hand because no packaged C++ library does the contract ABI; the
// encoding needs only two dynamic byte strings and the decoding only the
// first dynamic member, and every offset and length read from the answer is
// checked against the answer's size before use.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik::altls::pins {

using Bytes = std::vector<std::uint8_t>;

// The 4-byte selector of resolve(bytes,bytes).
inline constexpr std::uint8_t kResolveSelector[4] = {0x90, 0x61, 0xb9, 0x23};

// The call data for a record: the name lowered and trimmed of white space
// and trailing dots, the type trimmed and upper-cased.
Bytes encodeResolveCall(std::string_view name, std::string_view rtype);

// The record data from an answer (bytes, address, bool): empty when the
// record does not exist (the bool is not 1). Errors wrap ErrChainUnsettled.
base::Result<Bytes> decode_resolve_answer(std::span<const std::uint8_t> answer);

// The eth_call request body for `to` with the call data, members in the order
// jsonrpc, id, method, params.
std::string eth_call_body(std::string_view to, std::span<const std::uint8_t> call_data);

// The answer bytes of a JSON-RPC reply body from the provider at `url`:
// "rpc <url>: unreadable answer: ..." for a body that is not the reply's
// JSON, "rpc <url>: <message>" for an error object, "rpc <url>: result is
// not hex: ..." for a result that is not hexadecimal.
base::Result<Bytes> eth_call_result(std::string_view url, std::string_view body);

}  // namespace tavik::altls::pins
