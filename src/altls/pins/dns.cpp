#include "altls/pins/dns.h"

#include <array>

#include "base/strfmt.h"

namespace tavik::altls::pins {

namespace {

constexpr std::size_t kDnsHeaderBytes = 12;
constexpr std::size_t kDnsMaxLabel = 63;
constexpr std::uint16_t kDnsFlagResponse = 0x8000;
constexpr std::uint16_t kDnsFlagTruncated = 0x0200;
constexpr std::uint16_t kDnsFlagRecursionDesired = 0x0100;
// More pointers than a 255-byte name has labels cannot be a real name.
constexpr int kDnsMaxPointers = 127;

void dns_put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// A label's bytes as text: '.' and '\' escaped, bytes outside printable
// ASCII as \DDD, so that different names never read alike.
void dns_append_label(std::string& out, std::span<const std::uint8_t> label) {
  for (std::uint8_t b : label) {
    if (b == '.' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b < 0x21 || b > 0x7e) {
      out += base::sprintf("\\%03d", b);
    } else {
      out += static_cast<char>(b);
    }
  }
}

}  // namespace

base::Result<std::vector<std::uint8_t>> build_dns_query(std::string_view name, std::uint16_t type) {
  if (name.empty() || name.back() != '.') return base::fail(base::sprintf("name %q is not absolute", name));
  std::vector<std::uint8_t> out;
  dns_put_u16(out, 0);
  dns_put_u16(out, kDnsFlagRecursionDesired);
  dns_put_u16(out, 1);
  dns_put_u16(out, 0);
  dns_put_u16(out, 0);
  dns_put_u16(out, 0);
  std::size_t wire = 1;  // the root label
  if (name != ".") {
    std::string_view rest = name.substr(0, name.size() - 1);
    while (true) {
      const auto dot = rest.find('.');
      const std::string_view label = rest.substr(0, dot);
      if (label.empty()) return base::fail(base::sprintf("name %q has an empty label", name));
      if (label.size() > kDnsMaxLabel)
        return base::fail(base::sprintf("name %q has a label over %d bytes", name, kDnsMaxLabel));
      wire += 1 + label.size();
      if (wire > kMaxNameWire) return base::fail(base::sprintf("name %q is over %d bytes", name, kMaxNameWire));
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  out.push_back(0);
  dns_put_u16(out, type);
  dns_put_u16(out, kClassIN);
  return out;
}

std::string rcode_name(int rcode) {
  static constexpr std::array<std::string_view, 11> kNames{"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN",
                                                           "NOTIMP",  "REFUSED", "YXDOMAIN", "YXRRSET",
                                                           "NXRRSET", "NOTAUTH", "NOTZONE"};
  if (rcode >= 0 && static_cast<std::size_t>(rcode) < kNames.size()) return std::string(kNames[rcode]);
  return base::sprintf("RCODE%d", rcode);
}

base::Result<std::string> read_dns_name(std::span<const std::uint8_t> message, std::size_t& offset) {
  std::string name;
  std::size_t pos = offset;
  std::size_t wire = 0;
  int pointers = 0;
  // Pointers must point before the lowest position read so far: every jump
  // goes strictly backwards, so a chain of them ends.
  std::size_t floor = pos;
  std::optional<std::size_t> after_first_pointer;
  while (true) {
    if (pos >= message.size()) return base::fail(base::sprintf("name at offset %d runs past the message", offset));
    const std::uint8_t len = message[pos];
    if ((len & 0xc0) == 0xc0) {
      if (pos + 1 >= message.size()) return base::fail("compression pointer runs past the message");
      const std::size_t target = static_cast<std::size_t>(len & 0x3f) << 8 | message[pos + 1];
      if (target >= floor)
        return base::fail(base::sprintf("compression pointer to offset %d does not point back", target));
      if (++pointers > kDnsMaxPointers) return base::fail("too many compression pointers");
      if (!after_first_pointer) after_first_pointer = pos + 2;
      pos = target;
      floor = target;
      continue;
    }
    if ((len & 0xc0) != 0) return base::fail(base::sprintf("unsupported label type 0x%02x", len & 0xc0));
    wire += 1 + len;
    if (wire > kMaxNameWire) return base::fail(base::sprintf("name is over %d bytes", kMaxNameWire));
    if (len == 0) {
      ++pos;
      break;
    }
    if (len > message.size() - pos - 1) return base::fail("label runs past the message");
    dns_append_label(name, message.subspan(pos + 1, len));
    name += '.';
    pos += 1 + len;
  }
  offset = after_first_pointer.value_or(pos);
  if (name.empty()) name.push_back('.');
  return name;
}

base::Result<std::uint16_t> DnsReader::read_u16(std::string_view what) {
  if (msg_.size() - pos_ < 2) return base::fail(base::sprintf("%s runs past the message", what));
  const std::uint16_t v = static_cast<std::uint16_t>(msg_[pos_] << 8 | msg_[pos_ + 1]);
  pos_ += 2;
  return v;
}

base::Result<std::uint32_t> DnsReader::read_u32(std::string_view what) {
  if (msg_.size() - pos_ < 4) return base::fail(base::sprintf("%s runs past the message", what));
  const std::uint32_t v = static_cast<std::uint32_t>(msg_[pos_]) << 24 |
                          static_cast<std::uint32_t>(msg_[pos_ + 1]) << 16 |
                          static_cast<std::uint32_t>(msg_[pos_ + 2]) << 8 | msg_[pos_ + 3];
  pos_ += 4;
  return v;
}

base::Result<DnsHeader> DnsReader::header() {
  if (msg_.size() < kDnsHeaderBytes) {
    return base::fail(
        base::sprintf("the message is %d bytes, shorter than a %d-byte header", msg_.size(), kDnsHeaderBytes));
  }
  pos_ = 0;
  DnsHeader h;
  h.id = *read_u16("id");
  h.flags = *read_u16("flags");
  h.questions = *read_u16("question count");
  h.answers = *read_u16("answer count");
  h.authorities = *read_u16("authority count");
  h.additionals = *read_u16("additional count");
  if ((h.flags & kDnsFlagResponse) == 0) return base::fail("the message is a query, not a response");
  if ((h.flags & kDnsFlagTruncated) != 0) return base::fail("the response is marked truncated");
  header_ = h;
  return h;
}

base::Status DnsReader::skip_questions() {
  for (std::uint16_t i = 0; i < header_.questions; ++i) {
    auto name = read_name();
    if (!name) return base::fail(name.error());
    if (msg_.size() - pos_ < 4) return base::fail("question runs past the message");
    pos_ += 4;
  }
  return base::ok();
}

base::Result<std::optional<DnsRecordHeader>> DnsReader::next_answer() {
  if (data_pending_) {
    if (auto skipped = skip_data(); !skipped) return base::fail(skipped.error());
  }
  if (answers_read_ >= header_.answers) return std::optional<DnsRecordHeader>();
  DnsRecordHeader r;
  auto name = read_name();
  if (!name) return base::fail(name.error());
  r.name = std::move(*name);
  auto type = read_u16("record type");
  if (!type) return base::fail(type.error());
  auto klass = read_u16("record class");
  if (!klass) return base::fail(klass.error());
  auto ttl = read_u32("record TTL");
  if (!ttl) return base::fail(ttl.error());
  auto length = read_u16("record data length");
  if (!length) return base::fail(length.error());
  r.type = *type;
  r.klass = *klass;
  r.ttl = *ttl;
  r.length = *length;
  ++answers_read_;
  pending_data_ = r.length;
  data_pending_ = true;
  return std::optional<DnsRecordHeader>(std::move(r));
}

base::Result<std::span<const std::uint8_t>> DnsReader::record_data() {
  if (!data_pending_) return base::fail("no record data to read");
  if (msg_.size() - pos_ < pending_data_) {
    return base::fail(
        base::sprintf("record data of %d bytes runs past the message (%d left)", pending_data_, msg_.size() - pos_));
  }
  auto data = msg_.subspan(pos_, pending_data_);
  pos_ += pending_data_;
  data_pending_ = false;
  return data;
}

base::Status DnsReader::skip_data() {
  auto data = record_data();
  if (!data) return base::fail(data.error());
  return base::ok();
}

base::Result<std::string> DnsReader::read_name() { return read_dns_name(msg_, pos_); }

}  // namespace tavik::altls::pins
