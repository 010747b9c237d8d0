#pragma once
// The zone list of the local authority: normalising it, refusing zones that
// fall under a public suffix (such a zone would let the authority vouch for
// ordinary Internet names), and the sentences that name the zones to people.

#include <string>
#include <string_view>
#include <vector>

namespace tavik::altls::ca {

struct DroppedZone {
  std::string Zone;
  std::string Suffix;

  // "<zone> (refused: <suffix> is a public suffix in the <date> list snapshot)".
  std::string text(std::string_view snapshot_date) const;
  friend bool operator==(const DroppedZone&, const DroppedZone&) = default;
};

// Trimmed, lowered, leading and trailing dots removed; empty entries and
// duplicates dropped; sorted in byte order.
std::vector<std::string> normaliseZones(const std::vector<std::string>& zones);
bool sameZones(const std::vector<std::string>& a, const std::vector<std::string>& b);

struct FilteredZones {
  std::vector<std::string> kept;
  std::vector<DroppedZone> dropped;
};
// Moves every zone with a public suffix to the dropped list; order kept.
FilteredZones filterPublicSuffixZones(const std::vector<std::string>& zones);

// The localised note on dropped zones; empty when none were dropped.
std::string DroppedZonesNote(const std::vector<DroppedZone>& dropped, std::string_view lang);

// " — currently .a, .b and .c —" in the language; empty without zones.
std::string zoneList(const std::vector<std::string>& zones, std::string_view lang);

}  // namespace tavik::altls::ca
