#pragma once
// The public-suffix test that tells an ordinary Internet name from a name of
// the service's own zones: a name with a public suffix (com, co.uk, ...) is an
// ordinary one. The rules are a snapshot of the Public Suffix List (ICANN and
// private sections together) compiled into the program from Debian's
// publicsuffix data and read by the small parser here, which keeps exactly
// the three rule kinds this test needs. The list's non-ASCII entries are
// already in their normalised lower-case form, so turning them into the ASCII
// form names arrive in needs only the RFC 3492 encoder (a few lines), not an
// IDNA library's mapping tables.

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
// cased. An entry with non-ASCII labels is stored as written and in its ASCII
// form (RFC 3492 Punycode with the "xn--" prefix), the form in which such names
// reach us in URLs and Host fields.
publicSuffixRules parse_public_suffix_list(std::string_view text);

// A name with each non-ASCII label (UTF-8) in its "xn--" Punycode form; the
// name as given when a label is not valid UTF-8.
std::string idna_to_ascii(std::string_view name);

// The compiled-in list as text, and its rules (parsed on first use).
std::string_view public_suffix_list_text();
const publicSuffixRules& public_suffix_rules();

// The shortest public suffix of `name` (lowered, trimmed of white space and
// of leading and trailing dots), tried from the last label leftwards, with
// true; an empty text and false when neither the name nor a parent is one.
std::pair<std::string, bool> PublicSuffixCollision(std::string_view name);
std::pair<std::string, bool> PublicSuffixCollision(const publicSuffixRules& rules, std::string_view name);

}  // namespace tavik::altls::pins
