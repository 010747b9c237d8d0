// The reference ladders, picking one target per tier, running a ladder and
// reading what it says about the network.

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "nodecheck/nodecheck.h"

namespace tavik::nodecheck {
namespace {

// Sites whose whole behaviour is answering TCP and TLS on port 443: a site that
// answers and then withholds content by region would not tell us anything.
const std::vector<Target>& foreign_targets() {
  static const std::vector<Target> kTargets = {
      {std::string(kForeign), "www.python.org:443", "www.python.org"},
      {std::string(kForeign), "www.rust-lang.org:443", "www.rust-lang.org"},
      {std::string(kForeign), "www.ruby-lang.org:443", "www.ruby-lang.org"},
  };
  return kTargets;
}

const std::vector<Target>& ru_targets() {
  static const std::vector<Target> kTargets = [] {
    std::vector<Target> t = foreign_targets();
    t.insert(t.end(), {
                          {std::string(kDomestic), "cctld.ru:443", "cctld.ru"},
                          {std::string(kDomestic), "www.reg.ru:443", "www.reg.ru"},
                          {std::string(kDomestic), "www.lenta.com:443", "www.lenta.com"},
                          {std::string(kState), "www.gosuslugi.ru:443", "www.gosuslugi.ru"},
                          {std::string(kState), "ya.ru:443", "ya.ru"},
                          {std::string(kState), "www.rzd.ru:443", "www.rzd.ru"},
                      });
    return t;
  }();
  return kTargets;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool reached_one(const Result& r) { return r.Stage != "none" && (r.Mode == "ok" || r.Mode == "tls_alert"); }

const std::vector<Result>* tier_of(const TierResults& results, std::string_view tier) {
  auto it = results.find(std::string(tier));
  return it == results.end() || it->second.empty() ? nullptr : &it->second;
}

// Every foreign probe failed for want of a route or a name: no network at all.
bool no_network_at_all(const std::vector<Result>& foreign) {
  return std::ranges::all_of(foreign, [](const Result& r) { return r.Mode == "unreachable" || r.Mode == "dns"; });
}

}  // namespace

std::vector<Target> LadderFor(std::string_view country) {
  if (upper(country) == "RU") return ru_targets();
  return foreign_targets();
}

std::vector<Target> PickTargets(std::string_view country, std::int64_t seed) {
  std::vector<std::vector<Target>> tiers;
  for (auto& t : LadderFor(country)) {
    auto it = std::ranges::find_if(tiers, [&](const auto& group) { return group.front().Tier == t.Tier; });
    if (it == tiers.end())
      tiers.push_back({std::move(t)});
    else
      it->push_back(std::move(t));
  }
  // |seed| without overflow for the most negative value.
  auto magnitude = seed < 0 ? static_cast<std::uint64_t>(-(seed + 1)) + 1 : static_cast<std::uint64_t>(seed);
  std::vector<Target> picked;
  for (auto& group : tiers) picked.push_back(group[magnitude % group.size()]);
  return picked;
}

TierResults RunLadder(const Context& ctx, const DialFunc& dial, const std::vector<Target>& targets,
                      std::chrono::nanoseconds timeout, base::Clock& clock) {
  TierResults out;
  for (const auto& t : targets) out[t.Tier].push_back(TLSHandshake(ctx, dial, t.Host, t.Name, timeout, clock));
  return out;
}

bool Reached(const std::vector<Result>& results) { return std::ranges::any_of(results, reached_one); }

std::string Read(const TierResults& results) {
  const auto* foreign = tier_of(results, kForeign);
  const auto* domestic = tier_of(results, kDomestic);
  const auto* state = tier_of(results, kState);
  if (!foreign) return "inconclusive";
  if (Reached(*foreign)) return "network_fine";
  if (domestic && Reached(*domestic)) return "allowlist_broad";
  if (state && Reached(*state)) return "allowlist_narrow";
  if (domestic || state) return "connection_broken";
  if (no_network_at_all(*foreign)) return "connection_broken";
  return "inconclusive";
}

}  // namespace tavik::nodecheck
