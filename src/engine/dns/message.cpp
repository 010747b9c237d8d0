#include "engine/dns/message.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace tavik::engine::dns {

namespace {

constexpr std::size_t kMinRecordLen = 11;   // root name, type, class, ttl, rdlength
constexpr std::size_t kMinQuestionLen = 5;  // root name, type, class

std::string upper_of(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

base::Error malformed(std::string_view what) { return base::Error("dns: " + std::string(what), kMalformed); }

std::uint16_t get16(ByteView w, std::size_t at) { return static_cast<std::uint16_t>(w[at] << 8 | w[at + 1]); }
std::uint32_t get32(ByteView w, std::size_t at) {
  return static_cast<std::uint32_t>(w[at]) << 24 | static_cast<std::uint32_t>(w[at + 1]) << 16 |
         static_cast<std::uint32_t>(w[at + 2]) << 8 | w[at + 3];
}
void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// Reads the name at `at` (advanced past its bytes in place, not past what a
// pointer leads to). Pointers go strictly backwards from where they sit.
base::Result<std::string> read_name(ByteView w, std::size_t& at) {
  std::string name;
  std::size_t pos = at;
  std::size_t wire_len = 1;
  bool jumped = false;
  for (;;) {
    if (pos >= w.size()) return base::fail(malformed("name runs past the message"));
    std::uint8_t len = w[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= w.size()) return base::fail(malformed("name runs past the message"));
      std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | w[pos + 1];
      if (target >= pos) return base::fail(malformed("compression pointer does not point backwards"));
      if (!jumped) at = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    if ((len & 0xC0) != 0) return base::fail(malformed("unknown label type"));
    if (len == 0) {
      if (!jumped) at = pos + 1;
      return name;
    }
    if (pos + 1 + len > w.size()) return base::fail(malformed("name runs past the message"));
    wire_len += 1 + len;
    if (wire_len > kMaxNameLen) return base::fail(malformed("name longer than 255 octets"));
    if (!name.empty()) name.push_back('.');
    for (std::size_t i = 0; i < len; ++i) {
      char c = static_cast<char>(w[pos + 1 + i]);
      if (c == '.') return base::fail(malformed("label holds a dot"));
      name.push_back(c);
    }
    pos += 1 + len;
  }
}

base::Status write_name(Bytes& out, std::string_view name) {
  if (name.empty()) {
    out.push_back(0);
    return base::ok();
  }
  if (name.size() + 2 > kMaxNameLen) return base::fail(malformed("name longer than 255 octets"));
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63) return base::fail(malformed("label empty or longer than 63 octets"));
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  out.push_back(0);
  return base::ok();
}

// Record data with the names it holds (at their known places) expanded.
base::Result<Bytes> read_data(ByteView w, std::size_t at, std::size_t len, std::uint16_t type) {
  std::size_t end = at + len;
  ByteView rd = w.subspan(0, end);  // names in the data may not run past it
  Bytes out;
  auto name = [&](std::size_t& pos) -> base::Status {
    auto n = read_name(rd, pos);
    if (!n) return base::fail(n.error());
    return write_name(out, *n);
  };
  std::size_t pos = at;
  switch (type) {
    case kTypeNs:
    case kTypeCname:
    case kTypePtr:
      if (auto s = name(pos); !s) return base::fail(s.error());
      break;
    case kTypeMx:
      if (len < 3) return base::fail(malformed("MX record too short"));
      out.insert(out.end(), w.begin() + static_cast<std::ptrdiff_t>(at),
                 w.begin() + static_cast<std::ptrdiff_t>(at + 2));
      pos += 2;
      if (auto s = name(pos); !s) return base::fail(s.error());
      break;
    case kTypeSoa:
      if (auto s = name(pos); !s) return base::fail(s.error());
      if (auto s = name(pos); !s) return base::fail(s.error());
      if (end - std::min(pos, end) != 20) return base::fail(malformed("SOA record of the wrong length"));
      out.insert(out.end(), w.begin() + static_cast<std::ptrdiff_t>(pos), w.begin() + static_cast<std::ptrdiff_t>(end));
      pos = end;
      break;
    case kTypeA:
      if (len != 4) return base::fail(malformed("A record of the wrong length"));
      [[fallthrough]];
    default:
      if (type == kTypeAaaa && len != 16) return base::fail(malformed("AAAA record of the wrong length"));
      return Bytes(w.begin() + static_cast<std::ptrdiff_t>(at), w.begin() + static_cast<std::ptrdiff_t>(end));
  }
  if (pos != end) return base::fail(malformed("record data of the wrong length"));
  return out;
}

base::Status read_records(ByteView w, std::size_t& at, std::size_t count, std::vector<Record>& out) {
  if (count * kMinRecordLen > w.size() - at) return base::fail(malformed("more records than bytes"));
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Record r;
    auto name = read_name(w, at);
    if (!name) return base::fail(name.error());
    r.name = std::move(*name);
    if (w.size() - at < 10) return base::fail(malformed("record cut short"));
    r.type = get16(w, at);
    r.klass = get16(w, at + 2);
    r.ttl = get32(w, at + 4);
    std::size_t len = get16(w, at + 8);
    at += 10;
    if (w.size() - at < len) return base::fail(malformed("record data cut short"));
    auto data = read_data(w, at, len, r.type);
    if (!data) return base::fail(data.error());
    r.data = std::move(*data);
    at += len;
    out.push_back(std::move(r));
  }
  return base::ok();
}

base::Status write_records(Bytes& out, const std::vector<Record>& records) {
  for (const auto& r : records) {
    if (auto s = write_name(out, r.name); !s) return s;
    put16(out, r.type);
    put16(out, r.klass);
    put32(out, r.ttl);
    if (r.data.size() > 0xFFFF) return base::fail(malformed("record data over 65535 octets"));
    put16(out, static_cast<std::uint16_t>(r.data.size()));
    out.insert(out.end(), r.data.begin(), r.data.end());
  }
  return base::ok();
}

}  // namespace

base::Result<Message> parse(ByteView w) {
  if (w.size() < kHeaderLen) return base::fail(malformed("message shorter than its header"));
  Message m;
  m.id = get16(w, 0);
  m.flags = get16(w, 2);
  std::size_t qd = get16(w, 4), an = get16(w, 6), ns = get16(w, 8), ar = get16(w, 10);
  std::size_t at = kHeaderLen;
  if (qd * kMinQuestionLen > w.size() - at) return base::fail(malformed("more questions than bytes"));
  m.questions.reserve(qd);
  for (std::size_t i = 0; i < qd; ++i) {
    Question q;
    auto name = read_name(w, at);
    if (!name) return base::fail(name.error());
    q.name = std::move(*name);
    if (w.size() - at < 4) return base::fail(malformed("question cut short"));
    q.type = get16(w, at);
    q.klass = get16(w, at + 2);
    at += 4;
    m.questions.push_back(std::move(q));
  }
  if (auto s = read_records(w, at, an, m.answers); !s) return base::fail(s.error());
  if (auto s = read_records(w, at, ns, m.authority); !s) return base::fail(s.error());
  if (auto s = read_records(w, at, ar, m.additional); !s) return base::fail(s.error());
  if (at != w.size()) return base::fail(malformed("bytes after the last record"));
  return m;
}

base::Result<Bytes> encode(const Message& m) {
  for (std::size_t n : {m.questions.size(), m.answers.size(), m.authority.size(), m.additional.size()})
    if (n > 0xFFFF) return base::fail(malformed("section over 65535 entries"));
  Bytes out;
  put16(out, m.id);
  put16(out, m.flags);
  put16(out, static_cast<std::uint16_t>(m.questions.size()));
  put16(out, static_cast<std::uint16_t>(m.answers.size()));
  put16(out, static_cast<std::uint16_t>(m.authority.size()));
  put16(out, static_cast<std::uint16_t>(m.additional.size()));
  for (const auto& q : m.questions) {
    if (auto s = write_name(out, q.name); !s) return base::fail(s.error());
    put16(out, q.type);
    put16(out, q.klass);
  }
  for (const auto* section : {&m.answers, &m.authority, &m.additional})
    if (auto s = write_records(out, *section); !s) return base::fail(s.error());
  return out;
}

Message reply_to(const Message& query, std::uint8_t rcode) {
  Message r;
  r.id = query.id;
  r.flags = static_cast<std::uint16_t>(0x8000 | (query.flags & 0x7900) | 0x0080 | (rcode & 0xF));
  r.questions = query.questions;
  return r;
}

std::string normal_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return base::to_lower(name);
}

Record address_record(std::string name, std::span<const std::uint8_t> address, std::uint32_t ttl) {
  Record r;
  r.name = std::move(name);
  r.type = address.size() == 4 ? kTypeA : kTypeAaaa;
  r.ttl = ttl;
  r.data.assign(address.begin(), address.end());
  return r;
}

std::uint16_t type_from_name(std::string_view name) {
  static constexpr std::pair<std::string_view, std::uint16_t> kNames[] = {
      {"A", kTypeA},   {"NS", kTypeNs},   {"CNAME", kTypeCname}, {"SOA", kTypeSoa},   {"PTR", kTypePtr},
      {"MX", kTypeMx}, {"TXT", kTypeTxt}, {"AAAA", kTypeAaaa},   {"SVCB", kTypeSvcb}, {"HTTPS", kTypeHttps},
      {"SRV", 33},     {"ANY", 255},      {"CAA", 257},          {"DS", 43},          {"DNSKEY", 48}};
  std::string upper = upper_of(name);
  for (auto [n, t] : kNames)
    if (n == upper) return t;
  if (upper.starts_with("TYPE")) {
    unsigned v = 0;
    auto digits = std::string_view(upper).substr(4);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc() && p == digits.data() + digits.size() && !digits.empty() && v > 0 && v <= 0xFFFF)
      return static_cast<std::uint16_t>(v);
  }
  return 0;
}

int rcode_from_name(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kNames[] = {{"NOERROR", 0},  {"FORMERR", 1}, {"SERVFAIL", 2},
                                                                {"NXDOMAIN", 3}, {"NOTIMP", 4},  {"REFUSED", 5}};
  std::string upper = upper_of(name);
  for (auto [n, c] : kNames)
    if (n == upper) return c;
  return -1;
}

}  // namespace tavik::engine::dns
