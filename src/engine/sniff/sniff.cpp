#include "engine/sniff/sniff.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace tavik::engine::sniff {

namespace {

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kClientHello = 1;
constexpr std::size_t kMaxRecordLen = (1 << 14) + 2048;

Sniffed need_more() { return {Outcome::kNeedMore, {}}; }
Sniffed not_this() { return {Outcome::kNotThis, {}}; }

// A host name as it may appear in server_name or Host: letters, digits,
// '-', '_' and '.', lower-cased, no final dot. Anything else is not a name.
Sniffed host_name(std::string_view raw) {
  if (!raw.empty() && raw.back() == '.') raw.remove_suffix(1);
  if (raw.empty() || raw.size() > 253) return not_this();
  std::string name;
  for (char c : raw) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      ok = true;
    }
    if (!ok) return not_this();
    name.push_back(c);
  }
  return {Outcome::kName, std::move(name)};
}

// The address inside a Host field's brackets: an IPv6 address, else nothing
// (an empty or malformed literal names no destination).
Sniffed ipv6_literal(std::string_view raw) {
  in6_addr addr{};
  std::string text(raw.substr(0, INET6_ADDRSTRLEN));
  if (raw.size() >= INET6_ADDRSTRLEN || ::inet_pton(AF_INET6, text.c_str(), &addr) != 1) return not_this();
  return {Outcome::kName, std::move(text)};
}

// Bounds-checked big-endian reads over a span.
class Cursor {
 public:
  explicit Cursor(ByteView d) : d_(d) {}
  bool u8(std::size_t& v) { return num(1, v); }
  bool u16(std::size_t& v) { return num(2, v); }
  bool skip(std::size_t n) {
    if (!ok_ || d_.size() < n) return ok_ = false;
    d_ = d_.subspan(n);
    return true;
  }
  bool vec(std::size_t width, ByteView& out) {
    std::size_t n = 0;
    if (!num(width, n) || d_.size() < n) return ok_ = false;
    out = d_.first(n);
    d_ = d_.subspan(n);
    return true;
  }
  bool empty() const { return d_.empty(); }
  bool ok() const { return ok_; }

 private:
  bool num(std::size_t width, std::size_t& v) {
    if (!ok_ || d_.size() < width) return ok_ = false;
    v = 0;
    for (std::size_t i = 0; i < width; ++i) v = v << 8 | d_[i];
    d_ = d_.subspan(width);
    return true;
  }
  ByteView d_;
  bool ok_ = true;
};

Sniffed server_name_of(ByteView list_data) {
  Cursor c(list_data);
  ByteView list;
  if (!c.vec(2, list)) return not_this();
  Cursor l(list);
  while (!l.empty()) {
    std::size_t type = 0;
    ByteView name;
    if (!l.u8(type) || !l.vec(2, name)) return not_this();
    if (type == 0) return host_name({reinterpret_cast<const char*>(name.data()), name.size()});
  }
  return not_this();
}

}  // namespace

Sniffed client_hello_name(ByteView m) {
  if (m.empty()) return need_more();
  if (m[0] != kClientHello) return not_this();
  if (m.size() < 4) return need_more();
  std::size_t len = static_cast<std::size_t>(m[1]) << 16 | static_cast<std::size_t>(m[2]) << 8 | m[3];
  if (len > kMaxHelloLen) return not_this();
  if (m.size() < 4 + len) return need_more();
  Cursor c(m.subspan(4, len));
  std::size_t version = 0;
  ByteView skipped, extensions;
  c.u16(version);
  c.skip(32);
  c.vec(1, skipped);  // legacy_session_id
  c.vec(2, skipped);  // cipher_suites
  c.vec(1, skipped);  // legacy_compression_methods
  if (!c.ok() || (version >> 8) != 3) return not_this();
  if (c.empty()) return not_this();  // no extensions, so no name
  if (!c.vec(2, extensions)) return not_this();
  Cursor e(extensions);
  while (!e.empty()) {
    std::size_t type = 0;
    ByteView data;
    if (!e.u16(type) || !e.vec(2, data)) return not_this();
    if (type == 0) return server_name_of(data);
  }
  return not_this();
}

Sniffed sniff_tls(ByteView in) {
  std::vector<std::uint8_t> hello;
  std::size_t at = 0;
  for (;;) {
    ByteView rest = in.subspan(at);
    if (rest.empty()) return need_more();
    if (rest[0] != kHandshakeRecord) return not_this();
    if (rest.size() >= 2 && rest[1] != 3) return not_this();
    if (rest.size() < 5) return need_more();
    std::size_t len = static_cast<std::size_t>(rest[3]) << 8 | rest[4];
    if (len == 0 || len > kMaxRecordLen) return not_this();
    std::size_t have = std::min(len, rest.size() - 5);
    hello.insert(hello.end(), rest.begin() + 5, rest.begin() + 5 + static_cast<std::ptrdiff_t>(have));
    Sniffed s = client_hello_name(hello);
    if (s.outcome != Outcome::kNeedMore || have < len) return s;
    at += 5 + len;
  }
}

Sniffed sniff_http(ByteView in) {
  std::string_view text(reinterpret_cast<const char*>(in.data()), std::min(in.size(), kMaxHttpHeadLen));
  static constexpr std::array<std::string_view, 9> kMethods = {"GET ",     "POST ",  "HEAD ",    "PUT ",  "DELETE ",
                                                               "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};
  bool started = false, maybe = false;
  for (auto m : kMethods) {
    if (text.starts_with(m)) started = true;
    if (text.size() < m.size() && m.starts_with(text)) maybe = true;
  }
  if (!started) return maybe ? need_more() : not_this();
  auto more_or_give_up = [&] { return in.size() >= kMaxHttpHeadLen ? not_this() : need_more(); };
  std::size_t eol = text.find("\r\n");
  if (eol == std::string_view::npos) return more_or_give_up();
  std::string_view request_line = text.substr(0, eol);
  if (request_line.size() < 9 || !request_line.substr(request_line.size() - 9).starts_with(" HTTP/1."))
    return not_this();
  std::size_t at = eol + 2;
  for (;;) {
    eol = text.find("\r\n", at);
    if (eol == std::string_view::npos) return more_or_give_up();
    std::string_view line = text.substr(at, eol - at);
    at = eol + 2;
    if (line.empty()) return not_this();  // end of the head and no Host
    std::size_t colon = line.find(':');
    if (colon != 4) continue;
    std::string_view field = line.substr(0, 4);
    if (!std::equal(field.begin(), field.end(), "host", [](char a, char b) { return (a | 0x20) == b; })) continue;
    std::string_view value = line.substr(5);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.starts_with('[')) {
      std::size_t close = value.find(']');
      if (close == std::string_view::npos) return not_this();
      return ipv6_literal(value.substr(1, close - 1));
    }
    if (std::size_t c = value.rfind(':'); c != std::string_view::npos) value = value.substr(0, c);
    return host_name(value);
  }
}

Sniffed sniff_stream(ByteView in) {
  Sniffed tls = sniff_tls(in);
  if (tls.outcome != Outcome::kNotThis) return tls;
  return sniff_http(in);
}

}  // namespace tavik::engine::sniff
