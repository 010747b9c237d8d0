// Country guess from the mobile country code or the local time zone.

#include <array>
#include <filesystem>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "nodecheck/nodecheck.h"

namespace tavik::nodecheck {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kMCC{{
    {"250", "RU"},
    {"255", "UA"},
    {"257", "BY"},
    {"401", "KZ"},
    {"432", "IR"},
    {"460", "CN"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 39> kZones{{
    {"Europe/Kaliningrad", "RU"}, {"Europe/Moscow", "RU"},     {"Europe/Kirov", "RU"},     {"Europe/Volgograd", "RU"},
    {"Europe/Astrakhan", "RU"},   {"Europe/Saratov", "RU"},    {"Europe/Ulyanovsk", "RU"}, {"Europe/Samara", "RU"},
    {"Asia/Yekaterinburg", "RU"}, {"Asia/Omsk", "RU"},         {"Asia/Novosibirsk", "RU"}, {"Asia/Barnaul", "RU"},
    {"Asia/Tomsk", "RU"},         {"Asia/Novokuznetsk", "RU"}, {"Asia/Krasnoyarsk", "RU"}, {"Asia/Irkutsk", "RU"},
    {"Asia/Chita", "RU"},         {"Asia/Yakutsk", "RU"},      {"Asia/Khandyga", "RU"},    {"Asia/Vladivostok", "RU"},
    {"Asia/Ust-Nera", "RU"},      {"Asia/Magadan", "RU"},      {"Asia/Sakhalin", "RU"},    {"Asia/Srednekolymsk", "RU"},
    {"Asia/Kamchatka", "RU"},     {"Asia/Anadyr", "RU"},       {"Asia/Tehran", "IR"},      {"Asia/Shanghai", "CN"},
    {"Asia/Urumqi", "CN"},        {"Europe/Minsk", "BY"},      {"Europe/Kyiv", "UA"},      {"Europe/Kiev", "UA"},
    {"Asia/Almaty", "KZ"},        {"Asia/Aqtobe", "KZ"},       {"Asia/Qostanay", "KZ"},    {"Asia/Atyrau", "KZ"},
    {"Asia/Oral", "KZ"},          {"Asia/Aqtau", "KZ"},        {"Asia/Qyzylorda", "KZ"},
}};

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "/usr/share/zoneinfo/Europe/Moscow" and "../zoneinfo/Europe/Moscow" name the
// zone after the last "zoneinfo/"; a bare name is already one.
std::string zone_from_path(std::string_view path) {
  constexpr std::string_view kMark = "zoneinfo/";
  auto at = path.rfind(kMark);
  if (at == std::string_view::npos) return path.starts_with('/') ? std::string() : std::string(path);
  return std::string(path.substr(at + kMark.size()));
}

}  // namespace

std::string CountryFromMCC(std::string_view mcc) {
  std::string t = base::trim_space(mcc);
  if (t.size() < 3 || !ascii_digit(t[0]) || !ascii_digit(t[1]) || !ascii_digit(t[2])) return {};
  for (const auto& [code, country] : kMCC)
    if (t.compare(0, 3, code) == 0) return std::string(country);
  return {};
}

std::string CountryFromTimeZone(std::string_view zone) {
  std::string t = base::trim_space(zone);
  for (const auto& [name, country] : kZones)
    if (t == name) return std::string(country);
  return {};
}

std::string GuessCountry(std::string_view mcc, std::string_view zone) {
  if (auto c = CountryFromMCC(mcc); !c.empty()) return c;
  return CountryFromTimeZone(zone);
}

std::string LocalTimeZone(std::string_view tz_env, const std::string& root) {
  std::string tz = base::trim_space(tz_env);
  if (tz.starts_with(':')) tz.erase(0, 1);
  if (!tz.empty()) return zone_from_path(tz);
  if (auto text = base::read_file_limited(base::join_path(root, "etc/timezone"), 4096); text) {
    std::string line = base::trim_space(text->substr(0, text->find('\n')));
    if (!line.empty()) return line;
  }
  std::error_code ec;
  auto link = std::filesystem::read_symlink(base::join_path(root, "etc/localtime"), ec);
  if (ec) return {};
  return zone_from_path(link.string());
}

std::vector<std::string> LadderCountries() { return {"RU"}; }

}  // namespace tavik::nodecheck
