#pragma once
// The public-suffix test that tells an ordinary Internet name from a name of
// the service's own zones: a name with a public suffix (com, co.uk, ...) is an
// ordinary one. The rules are a snapshot of the Public Suffix List (ICANN and
// private sections together) compiled into the program from Debian's
// publicsuffix data and read by the small parser here, which keeps exactly
// the three rule kinds this test needs.

#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace tavik::altls::pins {

struct publicSuffixRules {
  std::set<std::string, std::less<>> rules;       // "com", "co.uk"
  std::set<std::string, std::less<>> wildcards;   // "*.ck" stored as "ck"
  std::set<std::string, std::less<>> exceptions;  // "!www.ck" stored as "www.ck"
  std::string date;                               // "// VERSION:" of the header, else "undated"

  // Not an exception, and a rule, or its part after the first "." is a
  // wildcard (a name without a dot meets the empty wildcard).
  bool is_public_suffix(std::string_view name) const;
};

// Rules from a list in the published format: one entry per line, read up to
// its first white space; "//" comments and empty lines skipped; entries lower
// cased.
publicSuffixRules parse_public_suffix_list(std::string_view text);

// The compiled-in list as text, and its rules (parsed on first use).
std::string_view public_suffix_list_text();
const publicSuffixRules& public_suffix_rules();

// The shortest public suffix of `name` (lowered, trimmed of white space and
// of leading and trailing dots), tried from the last label leftwards, with
// true; an empty text and false when neither the name nor a parent is one.
std::pair<std::string, bool> PublicSuffixCollision(std::string_view name);
std::pair<std::string, bool> PublicSuffixCollision(const publicSuffixRules& rules, std::string_view name);

}  // namespace tavik::altls::pins
