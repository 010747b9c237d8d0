#include "gui/sysproxy/sysproxy.h"

#include <algorithm>
#include <map>
#include <regex>
#include <vector>

#include "base/env.h"
#include "base/strfmt.h"
#include "gui/adminshell/adminshell.h"

namespace tavik::sysproxy {
namespace {

using adminshell::shellQuote;
using base::fail;

bool isDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Every script walks the enabled network services the same way: the first
// line of the listing is a note, and names beginning with "*" are disabled
// services. `exit 1` leaves the loop's subshell, and as the loop is the last
// command, the script's status is 1 too.
std::string serviceLoop(const std::vector<std::string>& perService) {
  std::string s =
      "networksetup -listallnetworkservices | tail -n +2 | while IFS= read -r svc; do\n"
      "  case \"$svc\" in \"*\"*) continue ;; esac\n";
  for (const auto& line : perService) s += "  " + line + " || exit 1\n";
  return s + "done";
}

using Settings = std::map<std::string, std::string, std::less<>>;

// "scutil --proxy" prints "Key : value" lines inside braces; nested arrays
// add lines such as "0 : *.local", which are harmless here.
Settings scutilSettings(std::string_view output) {
  Settings kv;
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    std::string trimmed = base::trim_space(line);
    auto colon = trimmed.find(':');
    if (colon == std::string::npos) continue;
    kv[base::trim_space(std::string_view(trimmed).substr(0, colon))] =
        base::trim_space(std::string_view(trimmed).substr(colon + 1));
  }
  return kv;
}

std::string_view value(const Settings& kv, std::string_view key) {
  auto it = kv.find(key);
  return it == kv.end() ? std::string_view{} : std::string_view(it->second);
}

bool present(const Settings& kv, std::string_view key) { return kv.find(key) != kv.end(); }

bool enabled(const Settings& kv, std::string_view key) { return value(kv, key).starts_with("1"); }

}  // namespace

base::Result<HostPort> splitHostPort(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == address.size())
    return fail(base::sprintf("invalid proxy address %q", address));
  std::string_view host = address.substr(0, colon), port = address.substr(colon + 1);
  // A port number, nothing more: 0 and values past 65535 name no proxy.
  if (!isDecimal(port) || port.size() > 5 || std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535)
    return fail(base::sprintf("invalid proxy port %q", port));
  bool unsafe = std::any_of(host.begin(), host.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return c == '"' || c == '\\' || u <= 0x20 || u == 0x7f;
  });
  if (unsafe) return fail(base::sprintf("invalid proxy host %q", host));
  return HostPort{std::string(host), std::string(port)};
}

std::string setProxyScript(const HostPort& proxy) {
  std::string hp = shellQuote(proxy.host) + " " + shellQuote(proxy.port);
  std::string bypass;
  for (auto entry : kBypassList) bypass += (bypass.empty() ? "" : " ") + shellQuote(entry);
  // set -f: the bypass patterns are never expanded as file names.
  return "set -f\n" + serviceLoop({
                          "networksetup -setsocksfirewallproxy \"$svc\" " + hp,
                          "networksetup -setwebproxy \"$svc\" " + hp,
                          "networksetup -setsecurewebproxy \"$svc\" " + hp,
                          "networksetup -setproxybypassdomains \"$svc\" " + bypass,
                      });
}

std::string clearProxyScript(bool withAutoProxy) {
  std::vector<std::string> lines = {
      "networksetup -setsocksfirewallproxystate \"$svc\" off",
      "networksetup -setwebproxystate \"$svc\" off",
      "networksetup -setsecurewebproxystate \"$svc\" off",
  };
  if (withAutoProxy) lines.push_back("networksetup -setautoproxystate \"$svc\" off");
  return serviceLoop(lines);
}

std::string installPacScript(std::string_view url) {
  return serviceLoop({
      "networksetup -setautoproxyurl \"$svc\" " + shellQuote(url),
      "networksetup -setautoproxystate \"$svc\" on",
  });
}

std::string removePacScript() { return serviceLoop({"networksetup -setautoproxystate \"$svc\" off"}); }

bool isOwnPacUrl(std::string_view url) {
  static const std::regex own(R"(http://127\.0\.0\.1:[0-9]{1,5}/proxy\.pac)");
  return std::regex_match(url.begin(), url.end(), own);
}

std::optional<std::string> ParseScutil(std::string_view output) {
  auto kv = scutilSettings(output);
  auto host = value(kv, "SOCKSProxy"), port = value(kv, "SOCKSPort");
  if (!enabled(kv, "SOCKSEnable") || host.empty() || !isDecimal(port)) return std::nullopt;
  return std::string(host) + ":" + std::string(port);
}

std::optional<std::string> ScutilAutoProxy(std::string_view output) {
  auto kv = scutilSettings(output);
  // An empty URL configures nothing, so it counts as unset.
  auto url = value(kv, "ProxyAutoConfigURLString");
  if (!enabled(kv, "ProxyAutoConfigEnable") || url.empty()) return std::nullopt;
  return std::string(url);
}

std::optional<std::string> ScutilHTTP(std::string_view output) {
  auto kv = scutilSettings(output);
  auto host = value(kv, "HTTPProxy");
  if (!enabled(kv, "HTTPEnable") || host.empty() || !present(kv, "HTTPPort")) return std::nullopt;
  std::string h = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  return h + ":" + std::string(value(kv, "HTTPPort"));
}

std::string Fallback(const std::optional<std::string>& webProxy) {
  // Only characters of host names and (bracketed) addresses get into the PAC text.
  static const std::regex usable(R"([A-Za-z0-9.\-\[\]:]+:[0-9]{1,5})");
  if (!webProxy || !std::regex_match(*webProxy, usable)) return "";
  return "PROXY " + *webProxy + "; DIRECT";
}

base::Status checkOwnPacUrl(std::string_view url) {
  if (isOwnPacUrl(url)) return base::ok();
  return fail(base::sprintf("refusing to install %q: not this application's PAC URL", url));
}

base::Result<std::string> DarwinAutoProxyOn(std::string_view url) {
  if (auto own = checkOwnPacUrl(url); !own) return fail(own.error());
  return installPacScript(url);
}

base::Status Install(AutoProxy& autoProxy, std::string_view url) {
  if (auto own = checkOwnPacUrl(url); !own) return own;
  auto current = autoProxy.Current();
  if (current && *current == url) return base::ok();
  // Our own URL from an earlier run (another port) is ours to replace.
  if (!current || isOwnPacUrl(*current)) return autoProxy.Set(url);
  return fail(
      "an automatic proxy configuration of your own is already set; Tavik-Internet without the VPN would "
      "replace it, so it stays off",
      kForeignAutoProxy);
}

base::Status Remove(AutoProxy& autoProxy) {
  auto current = autoProxy.Current();
  if (current && isOwnPacUrl(*current)) return autoProxy.Clear();
  return base::ok();
}

}  // namespace tavik::sysproxy
