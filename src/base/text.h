#pragma once
// Small text helpers shared by every module: trimming, ASCII case, and the
// comma-separated token lists of HTTP header fields.

#include <string>
#include <string_view>

namespace tavik::base {

// Without leading and trailing white space (space, tab, CR, LF, VT, FF).
std::string trim_space(std::string_view s);
// ASCII letters lowered; other bytes unchanged.
std::string to_lower(std::string_view s);
// Without leading and trailing spaces and tabs: HTTP's optional white space.
std::string_view trim_ows(std::string_view s);
// Equal ignoring ASCII case.
bool iequals(std::string_view a, std::string_view b);
// Whether a comma-separated list ("keep-alive, Upgrade") has `token` as one
// of its elements, ignoring ASCII case and the white space around elements.
bool has_token(std::string_view list, std::string_view token);
// Text made safe for HTML and XML, in element content and in quoted
// attributes alike: & < > " ' become character references.
std::string markup_escape(std::string_view text);

}  // namespace tavik::base
