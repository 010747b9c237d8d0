#pragma once
// The TUN device of the full tunnel on Linux and the routing that sends the
// machine's traffic into it.
//
// The device: "/dev/net/tun" opened non-blocking with IFF_TUN | IFF_NO_PI (one
// read or write is one bare IPv4 or IPv6 packet), named "zarn-tun", with the
// addresses 172.18.0.1/30 and fdfe:dcba:9876::1/126, an MTU and the link up.
// It is not persistent: when its descriptor closes (our close, or the process
// dying) the kernel removes it with its addresses and the routes through it.
//
// auto_route adds, for IPv4 and IPv6 alike, a routing table of its own
// (kRouteTable) whose only route is "default dev zarn-tun", and the policy
// rule "not fwmark kEngineMark lookup kRouteTable" at kRulePriority, ahead of
// the main table. Every socket without the engine's mark thus leaves through
// the TUN. The engine's own sockets carry the mark (mark_engine_socket) and go
// by the main table as if no tunnel existed. A socket bound to another
// interface (SO_BINDTODEVICE to the physical interface that
// auto_detect_interface finds) finds no route of that interface in our table
// and falls through to the main table too.
//
// strict_route adds "not fwmark kEngineMark unreachable" right behind: what
// our table cannot carry (the device gone, a resolver sending through another
// link's DNS server) fails at once instead of taking the main table's way
// around the tunnel. Routing alone cannot hold back an IPv4 socket bound to
// an interface (the kernel sends it "on link" when every lookup fails), so
// strict_route also loads the nftables table "inet zarn_tun": its output
// chain drops whatever leaves by another interface than loopback and the TUN
// unless it carries the mark, except the neighbour discovery, MLD and DHCP
// packets that keep the link itself working. Only marked sockets leave
// outside the TUN then.
//
// The changes are made with the `ip` tool (iproute2) and `nft` through the
// injectable command runner rather than by hand-built netlink messages: policy
// rules and nftables need attribute encodings that no library we use offers,
// the commands are the documented interface (ip-rule(8), ip-route(8),
// nft(8)), tests can record or fail any one of them, and the same tools'
// listings ("ip -j", "nft list tables") are what find a stale setup. The
// price is time: a strict setup and its removal run about two dozen
// processes, 0.65 s together on a busy two-core machine, once per connect.
//
// Every change that succeeded is recorded with the command that takes it back;
// close() runs those in reverse order, so removal removes exactly what was
// added and nothing of anyone else's. A setup left by a process that died (its
// rules outlive it; its device does not) is found by our priorities, table and
// mark and removed before a new one is made (clean_stale).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "platform/command.h"

namespace tavik::tun {

inline constexpr std::string_view kInterfaceName = "zarn-tun";
inline constexpr std::string_view kAddress4 = "172.18.0.1/30";
inline constexpr std::string_view kAddress6 = "fdfe:dcba:9876::1/126";
inline constexpr int kDefaultMtu = 9000;
// The firewall mark of the engine's own sockets (SO_MARK).
inline constexpr std::uint32_t kEngineMark = 0x2d2a;
// Our routing table and the priorities of our rules: kRulePriority sends
// unmarked traffic to the table, kRulePriority + 1 is the strict fence.
inline constexpr int kRouteTable = 2022;
inline constexpr int kRulePriority = 9000;

inline constexpr base::ErrorKind kTunError{"tun.error"};

// The "tun" inbound's fields that concern the system.
struct Options {
  std::string interface_name{kInterfaceName};
  std::vector<std::string> address{std::string(kAddress4), std::string(kAddress6)};
  int mtu = kDefaultMtu;
  bool auto_route = false;
  bool strict_route = false;
  bool auto_detect_interface = false;
};

// One change to the system as a command line (with its standard input), and
// the command that takes it back.
struct Change {
  std::vector<std::string> apply;
  std::string input;
  std::vector<std::string> undo;
  friend bool operator==(const Change&, const Change&) = default;
};

// The changes that configure an opened device `options.interface_name`, in
// the order they are made. Addresses with a ":" are IPv6.
std::vector<Change> plan_changes(const Options& options);

// The nftables table of strict_route.
inline constexpr std::string_view kNftTable = "zarn_tun";

// The `ip` command lines that delete our rules among `rules_json`, the output of
// "ip -j rule show" ("ip -j -6 rule show" with `ipv6`): rules at our
// priorities that send to our table or are our fence, selected by our mark.
// Malformed output is an error.
base::Result<std::vector<std::vector<std::string>>> stale_rule_deletes(std::string_view rules_json, bool ipv6);

// Opens the TUN device `name` (at most 15 bytes): non-blocking, close-on-exec,
// IFF_TUN | IFF_NO_PI.
base::Result<base::UniqueFd> open_tun(const std::string& name);

// Gives `fd` the engine's mark, so that it leaves outside the tunnel.
base::Status mark_engine_socket(int fd);

// Removes whatever a process that died left of its setup: our rules (both
// families), our nftables table and a device called `name`. Answers how many
// of them it removed; nothing there is not an error.
base::Result<int> clean_stale(platform::CommandRunner& runner, const std::string& name = std::string(kInterfaceName));

// An open device with its configuration, taken back when it closes. One at a
// time per network namespace: opening one removes any other's setup as stale,
// and closing the older one afterwards would remove rules the newer one made
// (they are the same rules), so close the old device before opening a new one.
class Device {
 public:
  // Cleans a stale setup, opens the device and makes the changes of
  // plan_changes; with auto_detect_interface also finds the physical
  // interface (the default route's). On failure everything made so far is
  // taken back and the device is closed.
  static base::Result<Device> open(const Options& options, platform::CommandRunner& runner);

  Device(Device&& other) noexcept;
  Device& operator=(Device&& other) noexcept;
  ~Device();

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  // The physical interface (auto_detect_interface), empty without detection.
  const std::string& physical_interface() const { return physical_; }
  int physical_index() const { return physical_index_; }

  // Takes back every recorded change, newest first, then closes the device.
  // Every undo is tried; the first failure is returned. Idempotent.
  base::Status close();

 private:
  Device(base::UniqueFd fd, std::string name, platform::CommandRunner& runner)
      : fd_(std::move(fd)), name_(std::move(name)), runner_(&runner) {}

  base::UniqueFd fd_;
  std::string name_;
  platform::CommandRunner* runner_ = nullptr;
  std::vector<std::vector<std::string>> undo_;  // in the order the changes were made
  std::string physical_;
  int physical_index_ = 0;
};

}  // namespace tavik::tun
