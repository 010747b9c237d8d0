#pragma once
// The one-line label of a node on the main screen: country, tier word and node
// id joined by " · ", e.g. "DE · PAID · alpha" or "— · alpha".

#include <string>
#include <string_view>

namespace tavik::nodelabel {

// The country code trimmed and in upper case (ASCII letters; codes are ISO
// 3166 alpha-2), or "—" when there is none.
std::string Country(std::string_view country);

// "FREE" or "PAID" for those tiers (any case, surrounding blanks ignored);
// empty for any other tier, which leaves the part out of the label.
std::string Tier(std::string_view tier);

// Country, tier word and trimmed id; the tier word and the id are left out
// when empty.
std::string Label(std::string_view id, std::string_view country, std::string_view tier);

}  // namespace tavik::nodelabel
