#pragma once
// The person's stored settings (config.json), the effective client
// configuration built from them and the environment, and the state directory.
// A leaf module: it reads files and variables and returns plain records.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/error.h"
#include "bundle/records.h"

namespace tavik::config {

// Split tunnelling, stored inside the settings. Members in file order.
struct Split {
  bool Enabled = false;            // "enabled"
  bool AppsInclude = false;        // "apps_include": true = only the listed apps use the tunnel
  std::vector<std::string> Apps;   // "apps"
  bool SitesInclude = false;       // "sites_include": true = only the listed sites use the tunnel
  std::vector<std::string> Sites;  // "sites": domains, addresses or ranges

  friend bool operator==(const Split&, const Split&) = default;
};

// Exactly what config.json holds, members in the order they are written.
struct Settings {
  std::string ControlURL;                         // "control_url"
  std::string IdentityID;                         // "identity_id"
  std::string IdentitySecret;                     // "identity_secret"
  std::string SigningPubKey;                      // "signing_pubkey"
  int SocksPort = 0;                              // "socks_port", omitted when 0
  std::string FrontURL;                           // "front_url", omitted when empty
  std::vector<bundle::NodeEntry> BootstrapNodes;  // "bootstrap_nodes", omitted when empty
  config::Split Split;                            // "split", always written
  std::string ConnectMode;                        // "connect_mode": "tun", "socks", "auto" or empty
  std::optional<bool> KillSwitch;                 // "kill_switch", omitted when absent; absent means on
  std::string ZarnResolver;                       // "zarn_resolver"
  bool ZarnInternet = false;                      // "zarn_internet", omitted when false
  std::vector<std::string> ZarnChainRPCs;         // "zarn_chain_rpcs"
  std::string ZarnZoneRegistry;                   // "zarn_zone_registry"
  int ZarnChainMinAgree = 0;                      // "zarn_chain_min_agree", omitted when 0
  std::string PortalURL;                          // "portal_url"

  // On unless the file says false.
  bool KillSwitchEnabled() const { return KillSwitch.value_or(true); }

  friend bool operator==(const Settings&, const Settings&) = default;
};

inline constexpr int kDefaultSocksPort = 1080;
inline constexpr std::chrono::milliseconds kControlTimeout = std::chrono::seconds(15);

// The effective configuration of one connection or fetch; never written to disk.
struct Client {
  std::string ControlURL;  // trailing "/" removed
  std::string IdentityID;
  std::string IdentitySecret;
  std::string SigningPubKeyB64;
  std::string GovernancePubKeyB64;         // empty: no governance key
  std::int64_t GovernanceFloorEpoch = -1;  // -1: no floor
  std::string StateDir;
  std::chrono::milliseconds Timeout = kControlTimeout;
  std::string SocksListen = "127.0.0.1";
  int SocksPort = kDefaultSocksPort;
  std::string FrontURL;  // trailing "/" removed
  std::vector<bundle::NodeEntry> BootstrapNodes;
  config::Split Split;
  bool KillSwitch = true;
  std::string ConnectMode;
  bool ZarnInternet = false;
  std::string ZarnResolver;
  std::vector<std::string> ZarnChainRPCs;
  std::string ZarnZoneRegistry;
  int ZarnChainMinAgree = 0;

  // The in-app chain reader runs only with the Zarn Internet on, at least one
  // RPC endpoint and a registry contract.
  bool ChainReaderOn() const { return ZarnInternet && !ZarnChainRPCs.empty() && !ZarnZoneRegistry.empty(); }

  friend bool operator==(const Client&, const Client&) = default;
};

// Stored settings first; the environment fills what they leave empty. Fails
// with "%s is required" for the first missing control URL, identity ID,
// identity secret or signing key.
base::Result<Client> Build(const Settings& settings, const base::Env& env);

// ZARN_STATE_DIR, else ~/.zarn (".zarn" when the home folder is unknown).
std::string ResolveStateDir(const base::Env& env);
// <user configuration folder>/zarn/config.json.
base::Result<std::string> SettingsPath(const base::Env& env);

// A missing file gives empty settings; a file that does not parse gives
// "parse <path>: ..." and is left as it is.
base::Result<Settings> LoadSettings(const base::Env& env);
// Creates the folder (0700) and replaces config.json (0600).
base::Status SaveSettings(const Settings& settings, const base::Env& env);
// An operator configuration is a few hundred bytes: a larger file is not one,
// and is not read whole.
inline constexpr std::size_t kMaxSettingsFile = 1 << 20;
// An operator configuration chosen by the person; it must carry the four
// required keys itself (the environment does not count).
base::Result<Settings> LoadSettingsFromFile(const std::string& path);

// The file form: two-space indent, members in order, empty optional members left out.
nlohmann::ordered_json SettingsToJSON(const Settings& settings);
std::string SettingsText(const Settings& settings);
// Unknown keys and null values are ignored; a value of the wrong type is an error.
base::Result<Settings> SettingsFromJSON(const nlohmann::json& j);
base::Result<Settings> ParseSettings(std::string_view text);

// Fails on the first of "control_url", "identity_id", "identity_secret",
// "signing_pubkey" that is empty, with "config file is missing %q".
base::Status requireComplete(const Settings& settings);

// Environment helpers with the rules every variable follows.
// A flag is on for "1", "on", "yes" or "true" (trimmed, any case).
bool envFlag(const base::Env& env, std::string_view name);
// Comma-separated, each piece trimmed, empty pieces dropped.
std::vector<std::string> envList(const base::Env& env, std::string_view name);

}  // namespace tavik::config
