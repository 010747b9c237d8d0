#include "altls/pins/chain_abi.h"

#include <nlohmann/json.hpp>

#include "altls/pins/errors.h"
#include "base/hex.h"
#include "base/strfmt.h"
#include "base/text.h"

namespace tavik::altls::pins {
namespace {

constexpr std::size_t kAbiWord = 32;

std::size_t abi_padded(std::size_t n) { return (n + kAbiWord - 1) / kAbiWord * kAbiWord; }

void abi_put_word(Bytes& out, std::uint64_t v) {
  std::uint8_t word[kAbiWord] = {};
  for (int i = 0; i < 8; ++i) word[kAbiWord - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  out.insert(out.end(), word, word + kAbiWord);
}

void abi_put_bytes(Bytes& out, std::string_view s) {
  abi_put_word(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
  out.resize(out.size() + abi_padded(s.size()) - s.size(), 0);
}

// The big-endian number in the last 8 bytes of the word at `at`.
std::uint64_t abi_word_tail(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = at + 24; i < at + kAbiWord; ++i) v = v << 8 | b[i];
  return v;
}

std::string abi_name(std::string_view name) {
  std::string n = base::to_lower(base::trim_space(name));
  while (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

std::string abi_type(std::string_view rtype) {
  std::string t = base::trim_space(rtype);
  for (char& c : t)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return t;
}

}  // namespace

Bytes encodeResolveCall(std::string_view name, std::string_view rtype) {
  const std::string n = abi_name(name);
  const std::string t = abi_type(rtype);
  Bytes out(std::begin(kResolveSelector), std::end(kResolveSelector));
  abi_put_word(out, 2 * kAbiWord);
  abi_put_word(out, 3 * kAbiWord + abi_padded(n.size()));
  abi_put_bytes(out, n);
  abi_put_bytes(out, t);
  return out;
}

base::Result<Bytes> decode_resolve_answer(std::span<const std::uint8_t> answer) {
  const std::size_t n = answer.size();
  if (n < 3 * kAbiWord)
    return base::fail(wrapf(ErrChainUnsettled, "%w: the answer is %d bytes, too short for (bytes,address,bool)", n));
  if (answer[3 * kAbiWord - 1] != 1) return Bytes{};
  const std::uint64_t offset = abi_word_tail(answer, 0);
  if (offset > n - kAbiWord)
    return base::fail(wrapf(ErrChainUnsettled, "%w: the answer's data offset points outside it"));
  const std::uint64_t length = abi_word_tail(answer, offset);
  const std::uint64_t carried = n - offset - kAbiWord;
  if (length > carried)
    return base::fail(
        wrapf(ErrChainUnsettled, "%w: the answer declares %d bytes of record data but carries %d", length, carried));
  const auto first = answer.begin() + static_cast<std::ptrdiff_t>(offset + kAbiWord);
  return Bytes(first, first + static_cast<std::ptrdiff_t>(length));
}

std::string eth_call_body(std::string_view to, std::span<const std::uint8_t> call_data) {
  nlohmann::ordered_json call;
  call["data"] = "0x" + base::hex_encode(call_data);
  call["to"] = std::string(to);
  nlohmann::ordered_json body;
  body["jsonrpc"] = "2.0";
  body["id"] = 1;
  body["method"] = "eth_call";
  body["params"] = nlohmann::ordered_json::array({call, "latest"});
  return body.dump();
}

base::Result<Bytes> eth_call_result(std::string_view url, std::string_view body) {
  const auto unreadable = [&](std::string why) {
    return base::fail(base::errorf("rpc %s: unreadable answer: %w", url, base::Error(std::move(why))));
  };
  const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  if (reply.is_discarded()) return unreadable("not JSON");
  if (!reply.is_object() && !reply.is_null()) return unreadable("not a JSON object");
  std::string result;
  std::string message;
  bool failed = false;
  if (reply.is_object()) {
    if (auto it = reply.find("result"); it != reply.end() && !it->is_null()) {
      if (!it->is_string()) return unreadable("\"result\" is not a string");
      result = it->get<std::string>();
    }
    if (auto it = reply.find("error"); it != reply.end() && !it->is_null()) {
      if (!it->is_object()) return unreadable("\"error\" is not an object");
      failed = true;
      if (auto m = it->find("message"); m != it->end() && !m->is_null()) {
        if (!m->is_string()) return unreadable("\"error\".\"message\" is not a string");
        message = m->get<std::string>();
      }
    }
  }
  if (failed) return base::fail(base::errorf("rpc %s: %s", url, message));
  std::string_view hex = result;
  if (hex.starts_with("0x")) hex.remove_prefix(2);
  auto bytes = base::hex_decode(hex);
  if (!bytes) return base::fail(base::errorf("rpc %s: result is not hex: %w", url, bytes.error()));
  return std::move(*bytes);
}

}  // namespace tavik::altls::pins
