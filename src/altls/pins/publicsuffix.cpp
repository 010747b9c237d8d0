#include "altls/pins/publicsuffix.h"

#include "base/text.h"

namespace tavik::altls::pins {

namespace {

constexpr std::string_view kVersionTag = "// VERSION:";

bool psl_is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view psl_first_word(std::string_view line) {
  std::size_t start = 0;
  while (start < line.size() && psl_is_space(line[start])) ++start;
  std::size_t end = start;
  while (end < line.size() && !psl_is_space(line[end])) ++end;
  return line.substr(start, end - start);
}

}  // namespace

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
      if (in_header && out.date.empty() && trimmed.starts_with(kVersionTag)) {
        out.date = base::trim_space(std::string_view(trimmed).substr(kVersionTag.size()));
      }
      continue;
    }
    in_header = false;
    std::string entry = base::to_lower(psl_first_word(trimmed));
    if (entry.starts_with("!")) {
      out.exceptions.insert(entry.substr(1));
    } else if (entry.starts_with("*.")) {
      out.wildcards.insert(entry.substr(2));
    } else {
      out.rules.insert(std::move(entry));
    }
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
