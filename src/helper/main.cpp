// tavik-helper: the privileged helper. Runs as root (a launch daemon on macOS,
// a systemd unit or a process started through the administrator shell on
// Linux) and serves the application on its socket.
//
//   tavik-helper [-socket PATH] [-allow-uid UID]... [-allow-gid GID]
//                [-heartbeat-timeout MS] [-state-dir DIR]
//   tavik-helper -version
//
// -state-dir names the helper's own root-only folder (the engine cache lives
// there); tests put it in a folder of their own.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/log.h"
#include "base/version.h"
#include "helper/server.h"
#ifdef __linux__
#include "platform/tun/tun.h"
#endif

namespace {

volatile sig_atomic_t stopRequested = 0;

void onSignal(int) { stopRequested = 1; }

template <class T>
bool parseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

int usage() {
  std::fprintf(stderr,
               "usage: tavik-helper [-socket PATH] [-allow-uid UID]... [-allow-gid GID] [-heartbeat-timeout MS] "
               "[-state-dir DIR]\n"
               "       tavik-helper -version\n");
  return 2;
}

void clean_stale_tun([[maybe_unused]] tavik::platform::CommandRunner& runner) {
#ifdef __linux__
  using namespace tavik;
  if (auto removed = tun::clean_stale(runner); !removed)
    base::logf("tavik-helper: cleaning a stale %s setup: %s", tun::kInterfaceName, removed.error().message());
  else if (*removed > 0)
    base::logf("tavik-helper: removed a stale %s setup (%d rules, tables or devices)", tun::kInterfaceName, *removed);
#endif
}

int version() {
  std::printf("tavik-helper %.*s\nprotocol %d\n", static_cast<int>(tavik::base::kAppVersion.size()),
              tavik::base::kAppVersion.data(), tavik::helper::kProtocolVersion);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavik;
  if (argc == 2 && (std::string_view(argv[1]) == "-version" || std::string_view(argv[1]) == "--version"))
    return version();
  helper::ServerOptions options;
  std::string stateDir(helper::kHelperStateDir);
#ifdef __APPLE__
  // The launch daemon's arguments name only the socket; the person it serves
  // is whoever is logged in at the console.
  options.consoleUser = true;
#endif
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string_view value = argv[++i];
    if (arg == "-socket") {
      options.socketPath = std::string(value);
    } else if (arg == "-allow-uid") {
      uid_t uid;
      if (!parseNumber(value, uid)) return usage();
      options.allowedUids.push_back(uid);
    } else if (arg == "-heartbeat-timeout") {
      long long ms;
      if (!parseNumber(value, ms) || ms <= 0) return usage();
      options.heartbeatTimeout = std::chrono::milliseconds(ms);
    } else if (arg == "-allow-gid") {
      gid_t gid;
      if (!parseNumber(value, gid)) return usage();
      options.allowedGid = gid;
    } else if (arg == "-state-dir") {
      stateDir = std::string(value);
    } else {
      return usage();
    }
  }

  // The engine cache lives in the helper's own folder, closed to everyone
  // else, never in a shared one where another account could plant the file.
  // Without that folder the engine runs without a cache.
  if (auto s = helper::ensurePrivateDir(stateDir); !s) {
    base::logf("tavik-helper: state folder: %s; the engine runs without a cache file", s.error().message());
    options.cachePath.clear();
  } else {
    options.cachePath = base::join_path(stateDir, helper::kHelperCacheName);
  }

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  helper::Server server(options);
  if (auto s = server.listen(); !s) {
    base::logf("tavik-helper: %s", s.error().message());
    return 1;
  }
  base::logf("tavik-helper: listening on %s, protocol %d", options.socketPath, helper::kProtocolVersion);
  // A helper that died with a tunnel up leaves its policy rules and fence
  // behind, and they would keep the machine off the network: remove them
  // before anything else.
  clean_stale_tun(*options.runner);
  server.serve([] { return stopRequested != 0; });
  // The engine's device took back its own setup when the engine stopped;
  // whatever is still there has no owner any more.
  clean_stale_tun(*options.runner);
  base::logf("tavik-helper: stopped");
  return 0;
}
