#include "altls/ca/zones.h"

#include <algorithm>

#include "altls/ca/texts.h"
#include "altls/pins/publicsuffix.h"
#include "base/text.h"

namespace tavik::altls::ca {
namespace zones_detail {

std::string replace_zones(std::string text, std::string_view zones) {
  constexpr std::string_view kSlot = "{zones}";
  if (auto at = text.find(kSlot); at != std::string::npos) text.replace(at, kSlot.size(), zones);
  return text;
}

std::string trim_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace zones_detail

using namespace zones_detail;

std::string DroppedZone::text(std::string_view snapshot_date) const {
  return Zone + " (refused: " + Suffix + " is a public suffix in the " + std::string(snapshot_date) + " list snapshot)";
}

std::vector<std::string> normaliseZones(const std::vector<std::string>& zones) {
  std::vector<std::string> out;
  for (const auto& z : zones) {
    std::string zone = trim_dots(base::to_lower(base::trim_space(z)));
    if (!zone.empty()) out.push_back(std::move(zone));
  }
  std::ranges::sort(out);
  auto [first, last] = std::ranges::unique(out);
  out.erase(first, last);
  return out;
}

bool sameZones(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

FilteredZones filterPublicSuffixZones(const std::vector<std::string>& zones) {
  FilteredZones out;
  for (const auto& zone : zones) {
    auto [suffix, found] = pins::PublicSuffixCollision(zone);
    if (found)
      out.dropped.push_back({zone, suffix});
    else
      out.kept.push_back(zone);
  }
  return out;
}

std::string DroppedZonesNote(const std::vector<DroppedZone>& dropped, std::string_view lang) {
  if (dropped.empty()) return {};
  const std::string& date = pins::public_suffix_rules().date;
  std::string joined;
  for (const auto& d : dropped) {
    if (!joined.empty()) joined += "; ";
    joined += d.text(date);
  }
  return replace_zones(say("dropped_zones", lang), joined);
}

std::string zoneList(const std::vector<std::string>& zones, std::string_view lang) {
  std::vector<std::string> shown;
  for (const auto& z : zones) {
    if (z.empty()) continue;
    shown.push_back(z.front() == '.' ? z : "." + z);
  }
  if (shown.empty()) return {};
  if (shown.size() == 1) return replace_zones(say("zones_one", lang), shown.front());
  std::string joined;
  for (std::size_t i = 0; i + 1 < shown.size(); ++i) joined += (i ? ", " : "") + shown[i];
  joined += " " + say("zones_and", lang) + " " + shown.back();
  return replace_zones(say("zones_many", lang), joined);
}

}  // namespace tavik::altls::ca
