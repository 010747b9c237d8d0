#include "config/settings.h"

#include <charconv>

#include "base/files.h"
#include "base/strfmt.h"
#include "config/json_fields.h"
#include "config/node_json.h"

namespace tavik::config {
namespace {

constexpr std::string_view kStateDirName = ".zarn";

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Decimal, optional sign, nothing else; nullopt when it does not fit 64 bits.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

nlohmann::ordered_json splitToJSON(const Split& s) {
  nlohmann::ordered_json j;
  j["enabled"] = s.Enabled;
  j["apps_include"] = s.AppsInclude;
  j["apps"] = s.Apps;
  j["sites_include"] = s.SitesInclude;
  j["sites"] = s.Sites;
  return j;
}

void readSplit(const nlohmann::json& j, Split& s, detail::FieldReader& outer) {
  detail::FieldReader r(j, "split");
  r.boolean("enabled", s.Enabled);
  r.boolean("apps_include", s.AppsInclude);
  r.strings("apps", s.Apps);
  r.boolean("sites_include", s.SitesInclude);
  r.strings("sites", s.Sites);
  if (r.error()) outer.fail(*r.error());
}

// The parser's own text without its "[json.exception.parse_error.101] " tag.
std::string parserMessage(const std::exception& e) {
  std::string_view m = e.what();
  if (!m.empty() && m.front() == '[') {
    if (auto close = m.find("] "); close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

}  // namespace

bool envFlag(const base::Env& env, std::string_view name) {
  auto v = base::to_lower(base::trim_space(env.get(name)));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::vector<std::string> envList(const base::Env& env, std::string_view name) {
  std::vector<std::string> out;
  std::string_view rest;
  std::string value = env.get(name);
  rest = value;
  for (;;) {
    auto comma = rest.find(',');
    auto piece = base::trim_space(rest.substr(0, comma));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

base::Result<Client> Build(const Settings& s, const base::Env& env) {
  auto orEnv = [&](const std::string& stored, std::string_view var) { return stored.empty() ? env.get(var) : stored; };
  Client c;
  c.ControlURL = orEnv(s.ControlURL, "ZARN_CONTROL_URL");
  c.IdentityID = orEnv(s.IdentityID, "ZARN_IDENTITY_ID");
  c.IdentitySecret = orEnv(s.IdentitySecret, "ZARN_IDENTITY_SECRET");
  c.SigningPubKeyB64 = orEnv(s.SigningPubKey, "ZARN_SIGNING_PUBKEY");
  const std::pair<const std::string*, std::string_view> required[] = {
      {&c.ControlURL, "control URL"},
      {&c.IdentityID, "identity ID"},
      {&c.IdentitySecret, "identity secret"},
      {&c.SigningPubKeyB64, "signing key"},
  };
  for (const auto& [value, what] : required)
    if (value->empty()) return base::fail(base::sprintf("%s is required", what));

  c.ControlURL = trimTrailingSlashes(std::move(c.ControlURL));
  c.GovernancePubKeyB64 = env.get("ZARN_GOVERNANCE_PUBKEY");
  c.GovernanceFloorEpoch = parseInt64(env.get("ZARN_GOVERNANCE_FLOOR_EPOCH")).value_or(-1);
  c.StateDir = env.get("ZARN_STATE_DIR");
  c.FrontURL = trimTrailingSlashes(orEnv(s.FrontURL, "ZARN_FRONT_URL"));
  c.BootstrapNodes = s.BootstrapNodes;
  c.Split = s.Split;
  c.KillSwitch = s.KillSwitchEnabled();
  c.ConnectMode = s.ConnectMode;
  c.ZarnInternet = s.ZarnInternet || envFlag(env, "ZARN_INTERNET");
  c.ZarnResolver = orEnv(s.ZarnResolver, "ZARN_RESOLVER_ADDR");
  c.ZarnChainRPCs = s.ZarnChainRPCs.empty() ? envList(env, "ZARN_CHAIN_RPC_URLS") : s.ZarnChainRPCs;
  c.ZarnZoneRegistry = orEnv(s.ZarnZoneRegistry, "ZARN_CHAIN_ZONE_REGISTRY");
  c.ZarnChainMinAgree = s.ZarnChainMinAgree;
  c.Timeout = kControlTimeout;
  c.SocksListen = "127.0.0.1";
  c.SocksPort = s.SocksPort != 0 ? s.SocksPort : kDefaultSocksPort;
  if (c.StateDir.empty()) c.StateDir = ResolveStateDir(env);
  return c;
}

std::string ResolveStateDir(const base::Env& env) {
  if (auto dir = env.get("ZARN_STATE_DIR"); !dir.empty()) return dir;
  auto home = base::home_dir(env);
  if (home.empty()) return std::string(kStateDirName);
  return base::join_path(home, kStateDirName);
}

base::Result<std::string> SettingsPath(const base::Env& env) {
  auto dir = base::user_config_dir(env);
  if (dir.empty()) return base::fail("user configuration folder unknown: neither XDG_CONFIG_HOME nor HOME is set");
  return base::join_path(base::join_path(dir, "zarn"), "config.json");
}

nlohmann::ordered_json SettingsToJSON(const Settings& s) {
  nlohmann::ordered_json j;
  j["control_url"] = s.ControlURL;
  j["identity_id"] = s.IdentityID;
  j["identity_secret"] = s.IdentitySecret;
  j["signing_pubkey"] = s.SigningPubKey;
  if (s.SocksPort != 0) j["socks_port"] = s.SocksPort;
  if (!s.FrontURL.empty()) j["front_url"] = s.FrontURL;
  if (!s.BootstrapNodes.empty()) {
    auto nodes = nlohmann::ordered_json::array();
    for (const auto& n : s.BootstrapNodes) nodes.push_back(NodeToJSON(n));
    j["bootstrap_nodes"] = std::move(nodes);
  }
  j["split"] = splitToJSON(s.Split);
  if (!s.ConnectMode.empty()) j["connect_mode"] = s.ConnectMode;
  if (s.KillSwitch) j["kill_switch"] = *s.KillSwitch;
  if (!s.ZarnResolver.empty()) j["zarn_resolver"] = s.ZarnResolver;
  if (s.ZarnInternet) j["zarn_internet"] = true;
  if (!s.ZarnChainRPCs.empty()) j["zarn_chain_rpcs"] = s.ZarnChainRPCs;
  if (!s.ZarnZoneRegistry.empty()) j["zarn_zone_registry"] = s.ZarnZoneRegistry;
  if (s.ZarnChainMinAgree != 0) j["zarn_chain_min_agree"] = s.ZarnChainMinAgree;
  if (!s.PortalURL.empty()) j["portal_url"] = s.PortalURL;
  return j;
}

std::string SettingsText(const Settings& s) {
  // Invalid UTF-8 in a string becomes U+FFFD instead of failing the write.
  return SettingsToJSON(s).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<Settings> SettingsFromJSON(const nlohmann::json& j) {
  Settings s;
  detail::FieldReader r(j, "");
  r.str("control_url", s.ControlURL);
  r.str("identity_id", s.IdentityID);
  r.str("identity_secret", s.IdentitySecret);
  r.str("signing_pubkey", s.SigningPubKey);
  r.integer("socks_port", s.SocksPort);
  r.str("front_url", s.FrontURL);
  if (auto* nodes = r.find("bootstrap_nodes")) {
    if (!nodes->is_array()) {
      r.fail(base::sprintf("bootstrap_nodes: want list of nodes, got %s", nodes->type_name()));
    } else {
      for (std::size_t i = 0; i < nodes->size() && !r.error(); ++i) {
        auto n = NodeFromJSON((*nodes)[i], base::sprintf("bootstrap_nodes[%d]", i));
        if (n)
          s.BootstrapNodes.push_back(std::move(*n));
        else
          r.fail(n.error());
      }
    }
  }
  if (auto* split = r.find("split")) readSplit(*split, s.Split, r);
  r.str("connect_mode", s.ConnectMode);
  r.boolean("kill_switch", s.KillSwitch);
  r.str("zarn_resolver", s.ZarnResolver);
  r.boolean("zarn_internet", s.ZarnInternet);
  r.strings("zarn_chain_rpcs", s.ZarnChainRPCs);
  r.str("zarn_zone_registry", s.ZarnZoneRegistry);
  r.integer("zarn_chain_min_agree", s.ZarnChainMinAgree);
  r.str("portal_url", s.PortalURL);
  if (r.error()) return base::fail(*r.error());
  return s;
}

base::Result<Settings> ParseSettings(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::fail(parserMessage(e));
  }
  return SettingsFromJSON(j);
}

base::Result<Settings> LoadSettings(const base::Env& env) {
  auto path = SettingsPath(env);
  if (!path) return base::fail(path.error());
  auto data = base::read_file(*path);
  if (!data) {
    if (data.error().is(base::kNotFound)) return Settings{};
    return base::fail(data.error());
  }
  auto s = ParseSettings(*data);
  if (!s) return base::fail(base::errorf("parse %s: %w", *path, s.error()));
  return s;
}

base::Status SaveSettings(const Settings& settings, const base::Env& env) {
  auto path = SettingsPath(env);
  if (!path) return base::fail(path.error());
  auto dir = path->substr(0, path->rfind('/'));
  if (auto made = base::make_dirs(dir, 0700); !made) return made;
  return base::write_file(*path, SettingsText(settings), 0600);
}

base::Status requireComplete(const Settings& s) {
  const std::pair<std::string_view, const std::string*> keys[] = {
      {"control_url", &s.ControlURL},
      {"identity_id", &s.IdentityID},
      {"identity_secret", &s.IdentitySecret},
      {"signing_pubkey", &s.SigningPubKey},
  };
  for (const auto& [key, value] : keys)
    if (value->empty()) return base::fail(base::sprintf("config file is missing %q", key));
  return base::ok();
}

base::Result<Settings> LoadSettingsFromFile(const std::string& path) {
  auto data = base::read_file_limited(path, kMaxSettingsFile);
  if (!data) return base::fail(data.error());
  auto s = ParseSettings(*data);
  if (!s) return base::fail(base::errorf("parse %s: %w", path, s.error()));
  if (auto complete = requireComplete(*s); !complete) return base::fail(complete.error());
  return s;
}

}  // namespace tavik::config
