#include "altls/pins/publicsuffix.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/text.h"

namespace tavik::altls::pins {

namespace {

constexpr std::string_view kPslVersionTag = "// VERSION:";

bool psl_is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view psl_first_word(std::string_view line) {
  std::size_t start = 0;
  while (start < line.size() && psl_is_space(line[start])) ++start;
  std::size_t end = start;
  while (end < line.size() && !psl_is_space(line[end])) ++end;
  return line.substr(start, end - start);
}

// UTF-8 to code points; nullopt for a malformed sequence.
std::optional<std::vector<char32_t>> psl_code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int extra = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xe0) == 0xc0) {
      extra = 1;
      cp = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
      extra = 2;
      cp = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
      extra = 3;
      cp = b & 0x07;
    } else {
      return std::nullopt;
    }
    if (extra > 0 && i + static_cast<std::size_t>(extra) >= s.size()) return std::nullopt;
    for (int k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((c & 0xc0) != 0x80) return std::nullopt;
      cp = cp << 6 | (c & 0x3f);
    }
    constexpr char32_t kMinForLength[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLength[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    out.push_back(cp);
    i += 1 + static_cast<std::size_t>(extra);
  }
  return out;
}

// RFC 3492 section 6.3, with its parameters (section 5).
constexpr std::uint32_t kPslPunyBase = 36, kPslPunyTmin = 1, kPslPunyTmax = 26, kPslPunySkew = 38, kPslPunyDamp = 700;

std::uint32_t psl_adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kPslPunyDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kPslPunyBase - kPslPunyTmin) * kPslPunyTmax) / 2) {
    delta /= kPslPunyBase - kPslPunyTmin;
    k += kPslPunyBase;
  }
  return k + (kPslPunyBase - kPslPunyTmin + 1) * delta / (delta + kPslPunySkew);
}

char psl_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::string psl_punycode(const std::vector<char32_t>& input) {
  std::string out;
  for (char32_t c : input) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const auto basic = static_cast<std::uint32_t>(out.size());
  if (basic > 0) out += '-';
  std::uint32_t n = 0x80, delta = 0, bias = 72, handled = basic;
  while (handled < input.size()) {
    char32_t m = 0x10ffff;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n) ++delta;
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kPslPunyBase;; k += kPslPunyBase) {
        const std::uint32_t t = k <= bias ? kPslPunyTmin : k >= bias + kPslPunyTmax ? kPslPunyTmax : k - bias;
        if (q < t) break;
        out += psl_digit(t + (q - t) % (kPslPunyBase - t));
        q = (q - t) / (kPslPunyBase - t);
      }
      out += psl_digit(q);
      bias = psl_adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

}  // namespace

std::string idna_to_ascii(std::string_view name) {
  std::string out;
  std::string_view rest = name;
  while (true) {
    const auto dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    const bool ascii =
        std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      out += label;
    } else {
      auto points = psl_code_points(label);
      if (!points) return std::string(name);
      out += "xn--" + psl_punycode(*points);
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    rest.remove_prefix(dot + 1);
  }
  return out;
}

bool publicSuffixRules::is_public_suffix(std::string_view name) const {
  if (exceptions.contains(name)) return false;
  if (rules.contains(name)) return true;
  const auto dot = name.find('.');
  const std::string_view parent = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  return wildcards.contains(parent);
}

publicSuffixRules parse_public_suffix_list(std::string_view text) {
  publicSuffixRules out;
  bool in_header = true;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::string trimmed = base::trim_space(line);
    if (trimmed.empty()) continue;
    if (trimmed.starts_with("//")) {
      if (in_header && out.date.empty() && trimmed.starts_with(kPslVersionTag)) {
        out.date = base::trim_space(std::string_view(trimmed).substr(kPslVersionTag.size()));
      }
      continue;
    }
    in_header = false;
    std::string entry = base::to_lower(psl_first_word(trimmed));
    auto* set = &out.rules;
    if (entry.starts_with("!")) {
      set = &out.exceptions;
      entry.erase(0, 1);
    } else if (entry.starts_with("*.")) {
      set = &out.wildcards;
      entry.erase(0, 2);
    }
    set->insert(idna_to_ascii(entry));
    set->insert(std::move(entry));
  }
  if (out.date.empty()) out.date = "undated";
  return out;
}

const publicSuffixRules& public_suffix_rules() {
  static const publicSuffixRules rules = parse_public_suffix_list(public_suffix_list_text());
  return rules;
}

std::pair<std::string, bool> PublicSuffixCollision(const publicSuffixRules& rules, std::string_view name) {
  std::string lowered = base::to_lower(base::trim_space(name));
  std::string_view n = lowered;
  while (!n.empty() && n.front() == '.') n.remove_prefix(1);
  while (!n.empty() && n.back() == '.') n.remove_suffix(1);
  if (n.empty()) return {"", false};
  // Candidates from the last label leftwards: the text after each dot from
  // the right, then the whole name.
  std::size_t end = n.size();
  while (true) {
    const auto dot = end == 0 ? std::string_view::npos : n.rfind('.', end - 1);
    const std::string_view candidate = dot == std::string_view::npos ? n : n.substr(dot + 1);
    if (rules.is_public_suffix(candidate)) return {std::string(candidate), true};
    if (dot == std::string_view::npos) return {"", false};
    end = dot;
  }
}

std::pair<std::string, bool> PublicSuffixCollision(std::string_view name) {
  return PublicSuffixCollision(public_suffix_rules(), name);
}

}  // namespace tavik::altls::pins
