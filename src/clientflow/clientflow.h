#pragma once
// The front door for a verified bundle: one operation per occasion, each
// preparing the per-installation request values, assembling its first-contact
// channels and running first contact with or without the cache.
//
//   LoadVerifiedFront          node-list refresh; each attempt of a connect   cache allowed
//   LoadVerifiedRetry          connecting, several attempts 2 s apart           cache allowed
//   LoadVerifiedFresh          recovery around the tunnel                       fresh only
//   LoadVerifiedThroughTunnel  through the local proxy (recovery, refresh)      fresh only
//   ReclaimDevice              take the account back after a displacement      cache allowed
//
// Errors are those of first contact, account events included, unchanged.

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "bundle/records.h"
#include "config/settings.h"
#include "firstcontact/firstcontact.h"

namespace tavik::clientflow {

using firstcontact::FrontFetcher;
using firstcontact::LoadResult;

// The platform label every request carries.
#if defined(__APPLE__)
inline constexpr const char* kInstallLabel = "macOS";
#else
inline constexpr const char* kInstallLabel = "Linux";
#endif

inline constexpr std::chrono::seconds kRetryPause{2};

// What the operations read besides the Client. The defaults are the process's.
struct Flow {
  firstcontact::RequestValues* Values = &firstcontact::processRequestValues();
  const base::Env* Env = &base::process_env();
  base::Clock* Clock = &base::real_clock();
  firstcontact::Deps deps() const { return firstcontact::Deps{.Values = Values, .Env = Env}; }
};

// Set once at start-up.
void SetClientVersion(const std::string& version, const Flow& flow = {});

// Prepares the request values: the label always; the install id, the stored
// token and the token saver once the id has loaded (retried on the next call
// while loading fails).
void ensureInstall(const config::Client& client, const Flow& flow = {});

LoadResult LoadVerifiedFront(const FrontFetcher& front, const config::Client& client, const Flow& flow = {});
LoadResult LoadVerifiedRetry(int attempts, const FrontFetcher& front, const config::Client& client,
                             const Flow& flow = {});
LoadResult LoadVerifiedFresh(const FrontFetcher& front, const config::Client& client, const Flow& flow = {});
// proxy_address is the local mixed proxy, "host:port" ("[v6]:port").
LoadResult LoadVerifiedThroughTunnel(const std::string& proxy_address, const config::Client& client,
                                     const Flow& flow = {});
LoadResult ReclaimDevice(const FrontFetcher& front, const config::Client& client, const Flow& flow = {});

// Equal lengths and, position by position, equal entries ignoring "country".
bool NodesEqual(const std::vector<bundle::NodeEntry>& a, const std::vector<bundle::NodeEntry>& b);
bool ActiveNodeChanged(const std::string& active_id, const std::vector<bundle::NodeEntry>& old_nodes,
                       const std::vector<bundle::NodeEntry>& new_nodes);

// The cached bundle as JSON indented by two spaces.
base::Result<std::string> ExportBundle(const config::Client& client);

// The interface languages; "en" is the fallback.
inline constexpr std::string_view kLanguages[] = {"cs", "de", "en", "es", "pl", "ru"};
// The language code of a locale or language text ("de_DE.UTF-8", "Ru", "de@euro"); "en" when none of ours.
std::string Lang(std::string_view text);
// The language of the first non-empty of LC_ALL, LC_MESSAGES and LANG; "en" when all are empty.
std::string SystemLang(const base::Env& env = base::process_env());

// JSON text re-indented by two spaces per level ("key": value), strings and
// numbers untouched.
std::string IndentJSON(std::string_view compact);

}  // namespace tavik::clientflow
