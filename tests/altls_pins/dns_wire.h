#pragma once
// DNS messages written byte by byte for tests, independent of the codec under
// test, so that answers can be as broken as a hostile resolver likes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::altls::pins::testwire {

struct Wire {
  std::vector<std::uint8_t> b;

  Wire& u8(int v) {
    b.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  Wire& u16(int v) { return u8(v >> 8).u8(v & 0xff); }
  Wire& u32(std::uint32_t v) { return u16(static_cast<int>(v >> 16)).u16(static_cast<int>(v & 0xffff)); }
  Wire& raw(const std::vector<std::uint8_t>& bytes) {
    b.insert(b.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // Labels of a dotted name, then the root label unless `terminate` is false
  // (the name then goes on with a pointer).
  Wire& name(std::string_view dotted, bool terminate = true) {
    while (!dotted.empty()) {
      const auto dot = dotted.find('.');
      const std::string_view label = dotted.substr(0, dot);
      if (!label.empty()) {
        u8(static_cast<int>(label.size()));
        b.insert(b.end(), label.begin(), label.end());
      }
      if (dot == std::string_view::npos) break;
      dotted.remove_prefix(dot + 1);
    }
    if (terminate) u8(0);
    return *this;
  }
  Wire& ptr(int offset) { return u8(0xc0 | (offset >> 8)).u8(offset & 0xff); }
  // Flags: response, recursion desired and available, and the code.
  Wire& header(int rcode, int questions, int answers, int extra_flags = 0) {
    return u16(0).u16(0x8180 | extra_flags | rcode).u16(questions).u16(answers).u16(0).u16(0);
  }
  Wire& question(std::string_view qname, int type) { return name(qname).u16(type).u16(1); }
  // A record's fixed part after its name, with its data.
  Wire& rest(int type, int klass, std::uint32_t ttl, const std::vector<std::uint8_t>& data) {
    return u16(type).u16(klass).u32(ttl).u16(static_cast<int>(data.size())).raw(data);
  }
  Wire& record(std::string_view owner, int type, std::uint32_t ttl, const std::vector<std::uint8_t>& data) {
    return name(owner).rest(type, 1, ttl, data);
  }
};

inline std::vector<std::uint8_t> tlsa(int usage, int selector, int matching, std::uint8_t fill, std::size_t n = 32) {
  std::vector<std::uint8_t> d{static_cast<std::uint8_t>(usage), static_cast<std::uint8_t>(selector),
                              static_cast<std::uint8_t>(matching)};
  d.insert(d.end(), n, fill);
  return d;
}

inline std::string hex_of(std::uint8_t fill, std::size_t n = 32) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[fill >> 4];
    out += digits[fill & 15];
  }
  return out;
}

}  // namespace tavik::altls::pins::testwire
