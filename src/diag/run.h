#pragma once
// One diagnostics run: a slice of the node pool (a TCP connect and two TLS
// handshakes per node) and, without a tunnel, one reference site per tier of
// the ladder; with a tunnel, first the tunnel check through the local proxy.
// The run is handed everything in one input record and touches no files and
// no application state. It never fails: every probe ends in a stage and a
// mode, and every early stop in a `truncated` reason in both records.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/version.h"
#include "bundle/records.h"
#include "bypass/bypass.h"
#include "diag/records.h"
#include "diag/schedule.h"
#include "diag/slot.h"
#include "nodecheck/nodecheck.h"
#include "tunnelcheck/tunnelcheck.h"

namespace tavik::diag {

// What a run reports about the application: its own version, and the
// platform it runs on.
inline constexpr std::string_view kAppVersion = base::kAppVersion;
inline constexpr std::string_view kPlatform = "linux";

// The tunnel check's address when the input names none: reached over TLS,
// answers with status 204.
inline constexpr std::string_view kConnectivityCheckURL = "https://www.gstatic.com/generate_204";

// Why a run stopped early, besides the slot's reasons ("preempted",
// "network_change").
inline constexpr std::string_view kTruncBudget = "budget";
inline constexpr std::string_view kTruncTimeout = "timeout";

// A run measures at most this many nodes.
inline constexpr int kMaxRunNodes = 12;

struct RunInput {
  std::string ProbeID;
  std::string AppVersion{kAppVersion};
  std::string Platform{kPlatform};
  std::string Trigger;
  std::vector<bundle::NodeEntry> Nodes;  // the pool, in pool order
  std::int64_t Offset = 0;               // rotation counter: the slice's first node
  int Count = 0;                         // how many nodes to measure
  Duration TimeBudget{};                 // zero: none
  std::function<void(int done, int total)> Progress;
  std::function<void(const NodeLine&)> OnNode;
  std::function<void()> Pace;          // between two nodes
  std::function<std::string()> Abort;  // non-empty: stop with that reason
  std::function<std::string()> Env;    // the current network fingerprint
  std::string Country;
  std::int64_t Rotation = 0;  // seed for the reference targets
  std::string Network;        // "wired", "wireless", "cellular", "unknown"
  std::string Carrier;
  std::string SocksAddr;  // the running tunnel's local proxy; empty: no tunnel
  // Node and reference probes. Empty: the system's dial without a tunnel, and
  // no node probes at all with one.
  nodecheck::DialFunc Dial;
  bool KillSwitch = false;
  Duration Timeout{};  // per probe; zero or less: 8 seconds
  Time At;             // when the run started measuring
  // The tunnel check's address and extra trust anchors; empty: the built-in
  // address and the system's anchors.
  std::string CheckURL;
  std::string CheckCAFile;

  // The nodes the run intends to measure: the tunnelled selection when a
  // tunnel is up, else the plain one.
  std::vector<bundle::NodeEntry> Planned() const;
};

// The slice of `Count` nodes (at least 1, at most 12) from `Offset` onwards,
// wrapping round the end of the pool.
std::vector<bundle::NodeEntry> nodesToMeasure(const RunInput& in);
// The same slice; with the kill switch armed only nodes given by IP address.
std::vector<bundle::NodeEntry> tunnelledNodes(const RunInput& in);
// "addr:port", the address in brackets when it holds a ':'.
std::string hostPort(const bundle::NodeEntry& node);
// "a", "b", "c" for the tiers "foreign", "domestic", "state"; empty otherwise.
std::string tierSuffix(std::string_view tier);

// The probes' dial function for a bypass dialer: the system's dial with every
// socket bound to the dialer's interface, so probe failures keep their errno.
nodecheck::DialFunc bypassDial(bypass::Dialer dialer);

// A probe's check: test code, stage, mode, server name and whole milliseconds.
Check checkOf(std::string_view test, const nodecheck::Result& r);

// The run's context: `ctx.stop` or `ctx.deadline` ending is "timeout". Probe
// durations and the time allowance are read from `clock`.
std::pair<Report, Entry> RunOnce(const nodecheck::Context& ctx, const RunInput& in,
                                 base::Clock& clock = base::real_clock());

}  // namespace tavik::diag
