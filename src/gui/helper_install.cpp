#include "gui/helper_install.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/strfmt.h"
#include "base/text.h"

namespace tavik::gui {
namespace {

using adminshell::shellQuote;

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

HelperPaths HelperPaths::macos() {
  return {"/Library/PrivilegedHelperTools", "/Library/PrivilegedHelperTools/local.tavik.helper",
          "/Library/LaunchDaemons/local.tavik.helper.plist", "", ""};
}

HelperPaths HelperPaths::linux() {
  return {"/usr/local/libexec", "/usr/local/libexec/tavik-helper", "/etc/systemd/system/tavik-helper.service",
          "/run/systemd/system", std::string(helper::kHelperStateDir)};
}

HelperPaths HelperPaths::under(std::string_view root) const {
  std::string r(root);
  while (!r.empty() && r.back() == '/') r.pop_back();
  auto re = [&](const std::string& p) { return p.empty() ? p : r + p; };
  return {re(toolsDir), re(installedHelper), re(definition), re(systemdMarker), re(stateDir)};
}

std::string launchDaemonPlist(const HelperPaths& paths, std::string_view socketPath) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "    <key>Label</key>\n"
         "    <string>" +
         base::markup_escape(kHelperLabel) +
         "</string>\n"
         "    <key>ProgramArguments</key>\n"
         "    <array>\n"
         "        <string>" +
         base::markup_escape(paths.installedHelper) +
         "</string>\n"
         "        <string>-socket</string>\n"
         "        <string>" +
         base::markup_escape(socketPath) +
         "</string>\n"
         "    </array>\n"
         "    <key>RunAtLoad</key>\n"
         "    <true/>\n"
         "    <key>KeepAlive</key>\n"
         "    <true/>\n"
         "</dict>\n"
         "</plist>\n";
}

std::string installScript(std::string_view source, const HelperPaths& paths, std::string_view socketPath) {
  const std::string helper = shellQuote(paths.installedHelper);
  const std::string plist = shellQuote(paths.definition);
  // The definition travels in a here-document with a quoted delimiter, so
  // nothing inside it is expanded.
  return "set -e\n"
         "mkdir -p " +
         shellQuote(paths.toolsDir) +
         "\n"
         "cp " +
         shellQuote(source) + " " + helper +
         "\n"
         "chown root:wheel " +
         helper +
         "\n"
         "chmod 544 " +
         helper +
         "\n"
         "cat > " +
         plist + " <<'PLIST'\n" + launchDaemonPlist(paths, socketPath) +
         "PLIST\n"
         "chown root:wheel " +
         plist +
         "\n"
         "chmod 644 " +
         plist +
         "\n"
         "launchctl bootout system " +
         plist +
         " 2>/dev/null || true\n"
         "launchctl bootstrap system " +
         plist +
         "\n"
         "launchctl enable system/" +
         std::string(kHelperLabel) + "\n";
}

std::string systemdUnit(const HelperPaths& paths, std::string_view socketPath, uid_t user) {
  return "[Unit]\n"
         "Description=tavik privileged helper\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         paths.installedHelper + " -socket " + std::string(socketPath) + " -allow-uid " + std::to_string(user) +
         " -state-dir " + paths.stateDir +
         "\n"
         "Restart=always\n"
         "UMask=0077\n"
         // The TUN device and its routes, sockets bound to the outgoing
         // interface, and the engine log in the person's own folder (handed
         // over to them).
         "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_CHOWN CAP_DAC_OVERRIDE\n"
         "NoNewPrivileges=yes\n"
         "DevicePolicy=closed\n"
         "DeviceAllow=/dev/net/tun rw\n"
         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
         "ProtectSystem=full\n"
         "PrivateTmp=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "MemoryDenyWriteExecute=yes\n"
         "SystemCallArchitectures=native\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string linuxInstallScript(std::string_view source, uid_t user, const HelperPaths& paths,
                               std::string_view socketPath) {
  const std::string helper = shellQuote(paths.installedHelper);
  const std::string fresh = shellQuote(paths.installedHelper + ".new");
  const std::string unit = shellQuote(paths.definition);
  const std::string sock = shellQuote(socketPath);
  const std::string uid = std::to_string(user);
  // The copy goes in under a new name and is renamed over the old one: a
  // running helper keeps its own file.
  return "set -e\n"
         "mkdir -p " +
         shellQuote(paths.toolsDir) +
         "\n"
         "cp " +
         shellQuote(source) + " " + fresh +
         "\n"
         "chown root:root " +
         fresh +
         "\n"
         "chmod 755 " +
         fresh +
         "\n"
         "mv -f " +
         fresh + " " + helper +
         "\n"
         "if [ -d " +
         shellQuote(paths.systemdMarker) +
         " ]; then\n"
         "  mkdir -p " +
         shellQuote(parentOf(paths.definition)) +
         "\n"
         "  cat > " +
         unit + " <<'UNIT'\n" + systemdUnit(paths, socketPath, user) +
         "UNIT\n"
         "  chmod 644 " +
         unit +
         "\n"
         "  systemctl daemon-reload\n"
         "  systemctl enable tavik-helper.service\n"
         "  systemctl restart tavik-helper.service\n"
         "else\n"
         "  rm -f " +
         sock +
         "\n"
         "  nohup " +
         helper + " -socket " + sock + " -allow-uid " + uid + " -state-dir " + shellQuote(paths.stateDir) +
         " >/dev/null 2>&1 &\n"
         "fi\n";
}

base::Result<std::string> executablePath() {
  char buf[PATH_MAX];
#ifdef __APPLE__
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) != 0) return base::fail("cannot find executable path");
  std::string raw(buf);
#else
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::fail("cannot find executable path");
  std::string raw(buf, static_cast<std::size_t>(n));
#endif
  char resolved[PATH_MAX];
  if (!::realpath(raw.c_str(), resolved)) return base::fail("cannot find executable path");
  return std::string(resolved);
}

base::Result<std::string> bundledHelperPath(std::string_view executable, HelperFlavor flavor) {
  std::string exe;
  if (executable.empty()) {
    auto found = executablePath();
    if (!found) return base::fail(found.error());
    exe = *found;
  } else {
    char resolved[PATH_MAX];
    std::string raw(executable);
    exe = ::realpath(raw.c_str(), resolved) ? std::string(resolved) : raw;
  }
  std::filesystem::path dir = std::filesystem::path(exe).parent_path();
  // From Contents/MacOS/<app> up to Contents.
  if (flavor == HelperFlavor::macos) dir = dir.parent_path() / "Resources";
  std::string path = (dir / "tavik-helper").string();
  if (::access(path.c_str(), F_OK) != 0) {
    base::Error cause(base::sprintf("stat %s: %s", path, base::errno_text(errno)), base::kNotFound);
    return base::fail(base::errorf("bundled helper not found at %s: %w", path, cause));
  }
  return path;
}

base::Status ensureHelper(const HelperSetup& setup) {
  auto ready = [&] {
    auto ping = helperPing(setup.socket);
    return ping.reachable && ping.version == helper::kProtocolVersion;
  };
  if (ready()) return base::ok();
  auto source = bundledHelperPath(setup.executable, setup.flavor);
  if (!source) return base::fail(source.error());
  std::string script = setup.flavor == HelperFlavor::macos
                           ? installScript(*source, setup.paths, setup.socket.path)
                           : linuxInstallScript(*source, setup.user, setup.paths, setup.socket.path);
  adminshell::Options admin = setup.admin;
  admin.flavor = setup.flavor == HelperFlavor::macos ? adminshell::Flavor::macos : adminshell::Flavor::linux;
  if (auto s = adminshell::runAdminShell(*setup.runner, script, admin); !s)
    return base::fail(base::errorf("install privileged helper: %w", s.error()));
  for (int i = 0; i < setup.pings; ++i) {
    if (ready()) return base::ok();
    setup.clock->sleep_for(setup.pingInterval, {});
  }
  return base::fail(base::sprintf("privileged helper installed but not responding on %s", setup.socket.path));
}

}  // namespace tavik::gui
