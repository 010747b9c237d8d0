// Opening the TUN device, applying a setup and taking it back.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/strfmt.h"
#include "base/text.h"
#include "bypass/bypass.h"
#include "platform/tun/tun.h"

namespace tavik::tun {
namespace {

constexpr std::chrono::seconds kToolTimeout{10};

std::string command_line(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Runs one tool; a command that cannot start, times out or exits non-zero is
// an error naming it and what it printed.
base::Result<std::string> run_tool(platform::CommandRunner& runner, const std::vector<std::string>& argv,
                                   std::string input = {}) {
  platform::Command cmd{.argv = argv, .input = std::move(input), .timeout = kToolTimeout};
  auto res = runner.run(cmd);
  if (!res) return base::fail(base::errorf("tun: %s: %w", command_line(argv), res.error()));
  if (res->timed_out) return base::fail(base::sprintf("tun: %s: timed out", command_line(argv)), kTunError);
  if (res->exit_code != 0)
    return base::fail(
        base::sprintf("tun: %s: exit status %d: %s", command_line(argv), res->exit_code, base::trim_space(res->err)),
        kTunError);
  return std::move(res->out);
}

base::Result<std::string> run_ip(platform::CommandRunner& runner, std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  return run_tool(runner, args);
}

// Whether our nftables table is loaded. Where nft cannot list tables (no
// tool, no nf_tables in the kernel) none of ours can have been loaded either,
// and a device without strict_route needs neither.
bool nft_table_exists(platform::CommandRunner& runner) {
  auto out = run_tool(runner, {"nft", "list", "tables"});
  if (!out) return false;
  const std::string ours = "table inet " + std::string(kNftTable);
  std::string_view rest = *out;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    if (base::trim_space(rest.substr(0, nl)) == ours) return true;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return false;
}

base::Result<bool> link_exists(platform::CommandRunner& runner, const std::string& name) {
  auto out = run_ip(runner, {"-j", "link", "show"});
  if (!out) return base::fail(out.error());
  auto links = nlohmann::json::parse(*out, nullptr, false);
  if (links.is_discarded() || !links.is_array()) return base::fail("tun: the link list is not a JSON array", kTunError);
  for (const auto& link : links)
    if (link.is_object() && link.value("ifname", std::string()) == name) return true;
  return false;
}

}  // namespace

base::Result<base::UniqueFd> open_tun(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ)
    return base::fail(base::sprintf("tun: interface name %q is empty or longer than %d bytes", name, IFNAMSIZ - 1),
                      kTunError);
  base::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return base::fail(base::sprintf("tun: /dev/net/tun: %s", std::strerror(errno)), kTunError);
  ifreq req{};
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(req.ifr_name, name.data(), name.size());
  if (::ioctl(fd.get(), TUNSETIFF, &req) != 0)
    return base::fail(base::sprintf("tun: creating %q: %s", name, std::strerror(errno)), kTunError);
  return fd;
}

base::Status mark_engine_socket(int fd) {
  const std::uint32_t mark = kEngineMark;
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
    return base::fail(base::sprintf("tun: marking a socket: %s", std::strerror(errno)), kTunError);
  return base::ok();
}

base::Result<int> clean_stale(platform::CommandRunner& runner, const std::string& name) {
  int removed = 0;
  for (bool ipv6 : {false, true}) {
    auto rules = run_ip(runner, {ipv6 ? "-6" : "-4", "-j", "rule", "show"});
    // A kernel without IPv6 has no IPv6 rules of ours either.
    if (!rules && ipv6) continue;
    if (!rules) return base::fail(rules.error());
    auto deletes = stale_rule_deletes(*rules, ipv6);
    if (!deletes) return base::fail(deletes.error());
    for (const auto& del : *deletes) {
      if (auto r = run_tool(runner, del); !r) return base::fail(r.error());
      ++removed;
    }
  }
  if (nft_table_exists(runner)) {
    if (auto r = run_tool(runner, {"nft", "delete", "table", "inet", std::string(kNftTable)}); !r)
      return base::fail(r.error());
    ++removed;
  }
  // The device takes its addresses and routes with it.
  auto exists = link_exists(runner, name);
  if (!exists) return base::fail(exists.error());
  if (*exists) {
    if (auto r = run_ip(runner, {"link", "del", "dev", name}); !r) return base::fail(r.error());
    ++removed;
  }
  return removed;
}

base::Result<Device> Device::open(const Options& options, platform::CommandRunner& runner) {
  if (auto s = clean_stale(runner, options.interface_name); !s)
    return base::fail(base::errorf("tun: cleaning a stale setup: %w", s.error()));
  std::string physical;
  int physical_index = 0;
  if (options.auto_detect_interface) {
    auto iface = bypass::FindIface(bypass::Platform::kLinux, runner, bypass::system_interfaces());
    if (!iface) return base::fail(base::errorf("tun: auto_detect_interface: %w", iface.error()));
    physical = iface->Name;
    physical_index = iface->Index;
  }
  auto fd = open_tun(options.interface_name);
  if (!fd) return base::fail(fd.error());
  Device device(std::move(*fd), options.interface_name, runner);
  device.physical_ = std::move(physical);
  device.physical_index_ = physical_index;
  for (const auto& change : plan_changes(options)) {
    if (auto r = run_tool(runner, change.apply, change.input); !r) {
      (void)device.close();
      return base::fail(r.error());
    }
    device.undo_.push_back(change.undo);
  }
  return device;
}

Device::Device(Device&& other) noexcept
    : fd_(std::move(other.fd_)),
      name_(std::move(other.name_)),
      runner_(other.runner_),
      undo_(std::move(other.undo_)),
      physical_(std::move(other.physical_)),
      physical_index_(other.physical_index_) {
  other.undo_.clear();
}

Device& Device::operator=(Device&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::move(other.fd_);
    name_ = std::move(other.name_);
    runner_ = other.runner_;
    undo_ = std::move(other.undo_);
    other.undo_.clear();
    physical_ = std::move(other.physical_);
    physical_index_ = other.physical_index_;
  }
  return *this;
}

Device::~Device() { (void)close(); }

base::Status Device::close() {
  base::Status first = base::ok();
  while (!undo_.empty()) {
    auto args = std::move(undo_.back());
    undo_.pop_back();
    if (auto r = run_tool(*runner_, args); !r && first) first = base::fail(r.error());
  }
  fd_.reset();
  return first;
}

}  // namespace tavik::tun
