#pragma once
// A small JSON value model for the signed formats: numbers are held as the
// literal text they were received as, strings as the exact bytes they decode to
// (invalid UTF-8 included), and object members sorted by key bytes with the
// last of duplicate keys kept. The canonical writer turns such a value back into
// the one byte string that signatures cover.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik::bundle::json {

// Malformed JSON text, or a value of the wrong shape for a record.
inline constexpr base::ErrorKind kMalformed{"bundle.malformed"};

// Arrays and objects nested deeper than this are refused, so that no input can
// exhaust the stack of the reader or of the writers.
inline constexpr int kMaxDepth = 128;

// Longer texts are refused before parsing. A parsed value takes up to about
// fifty times the size of its text, and no signed record comes near this.
inline constexpr std::size_t kMaxTextSize = 4u << 20;

enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Member;

struct Value {
  Type type = Type::Null;
  bool boolean = false;
  std::string text;             // Number: the literal; String: the decoded bytes
  std::vector<Value> items;     // Array
  std::vector<Member> members;  // Object, sorted by key bytes, keys unique
  // Where the value sat in the text it was parsed from: [begin, end).
  std::uint32_t begin = 0;
  std::uint32_t end = 0;

  static Value Bool(bool b);
  static Value Number(std::string literal);
  static Value Number(std::int64_t n);
  static Value String(std::string s);
  static Value Array();
  static Value Array(std::vector<Value> items);
  static Value Object();

  bool is_null() const { return type == Type::Null; }
  bool is_object() const { return type == Type::Object; }

  // Object member lookup; nullptr when missing or when this is not an object.
  // Members must be sorted, as the parser and set() keep them.
  const Value* find(std::string_view key) const;
  // Sets a member of an object, replacing one with the same key.
  void set(std::string key, Value v);
  // Removes a member of an object; false when there was none.
  bool erase(std::string_view key);

  // Structural equality; source positions are ignored.
  friend bool operator==(const Value& a, const Value& b);
};

struct Member {
  std::string key;
  Value value;
};

// Parses text that holds exactly one JSON value, with white space around it.
// Texts longer than kMaxTextSize are refused.
base::Result<Value> Parse(std::string_view text);
// Parses the first JSON value of text and ignores what follows it.
base::Result<Value> ParseFirst(std::string_view text);

// Whether text is a JSON number literal (RFC 8259 grammar).
bool IsNumberLiteral(std::string_view text);

// The decimal integer a literal holds, when it has no fraction or exponent and
// fits in 64 bits.
bool LiteralToInt64(std::string_view literal, std::int64_t& out);
// The double a literal reads as (nearest value; magnitudes below the smallest
// subnormal give zero). Fails for literals beyond the double range.
bool LiteralToDouble(std::string_view literal, double& out);

// A finite double the way ECMAScript's Number::toString writes it: the shortest
// digits that read back to the same value, plain decimal for magnitudes in
// [1e-6, 1e21), exponent form ("1e+21", "1.5e-7") otherwise; zero is "0".
std::string FormatNumber(double d);

// How the canonical writer treats numbers.
enum class Numbers {
  kAsReceived,  // the literal text, unchanged
  kAsDouble,    // through a double, written by FormatNumber
};

// Canonical JSON: no white space, members sorted by key bytes, strings escaped
// with the minimal table (", \, \b \f \n \r \t, other controls as \u00XX,
// U+2028/U+2029 as \u2028/\u2029, each byte outside valid UTF-8 as \ufffd).
base::Status WriteCanonical(const Value& v, Numbers numbers, std::string& out);
void WriteCanonicalString(std::string_view s, std::string& out);

// Compact JSON for files: like the canonical form, but strings keep bytes that
// are not valid UTF-8 as they are, so that reading the file gives back the same
// bytes, and numbers are written as received.
base::Status WriteCompact(const Value& v, std::string& out);
void WriteCompactString(std::string_view s, std::string& out);

}  // namespace tavik::bundle::json
