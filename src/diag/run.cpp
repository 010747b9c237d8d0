#include "diag/run.h"

#include <arpa/inet.h>

#include <algorithm>
#include <iterator>
#include <map>

namespace tavik::diag {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct TunnelCheckStage {
  std::string_view kind;
  std::string_view stage;
  std::string_view mode;
};

// How the tunnel check's kind reads as a probe; any other kind is "none"/"other".
constexpr TunnelCheckStage kTunnelCheckStages[] = {
    {tunnelcheck::kOK, "body", "ok"},
    {tunnelcheck::kNoTraffic, "tcp", "no_traffic"},
    {tunnelcheck::kWrongAnswer, "body", "wrong_answer"},
};

Check tunnelCheckOf(const tunnelcheck::Verdict& v) {
  Check c{.test = "t1", .stage = "none", .mode = "other"};
  for (const auto& row : kTunnelCheckStages) {
    if (row.kind == v.Kind) {
      c.stage = row.stage;
      c.mode = row.mode;
    }
  }
  c.took_ms = duration_cast<milliseconds>(v.Took).count();
  return c;
}

// What one run carries from step to step.
struct RunState {
  const nodecheck::Context& ctx;
  const RunInput& in;
  base::Clock& clock;
  Time start;
  Duration timeout;
  Report report;
  Entry entry;

  void truncate(std::string_view reason) {
    report.truncated = std::string(reason);
    entry.truncated = std::string(reason);
  }
  std::string env() const { return in.Env ? in.Env() : std::string(); }
};

bool contextEnded(const nodecheck::Context& ctx) {
  return ctx.stop.stop_requested() || (ctx.deadline && std::chrono::steady_clock::now() >= *ctx.deadline);
}

std::string stopNow(const RunState& st) {
  if (st.in.TimeBudget > Duration::zero() && st.clock.now() - st.start >= st.in.TimeBudget) {
    return std::string(kTruncBudget);
  }
  if (contextEnded(st.ctx)) return std::string(kTruncTimeout);
  return st.in.Abort ? st.in.Abort() : std::string();
}

struct NodeOutcome {
  std::vector<Check> checks;
  NodeLine line;
};

NodeOutcome measureNode(const RunState& st, const bundle::NodeEntry& node) {
  NodeOutcome out;
  auto add = [&](std::string_view test, const nodecheck::Result& r) {
    Check c = checkOf(test, r);
    c.node_id = node.ID;
    c.transport = node.Transport;
    out.checks.push_back(std::move(c));
  };
  const std::string addr = hostPort(node);
  auto tcp = nodecheck::TCP(st.ctx, st.in.Dial, addr, st.timeout, st.clock);
  add("t2", tcp);
  if (tcp.Stage == "none") {
    out.line = {.node_id = node.ID, .stage = tcp.Stage, .mode = tcp.Mode};
    return out;
  }
  add("t3", nodecheck::TLSHandshake(st.ctx, st.in.Dial, addr, "", st.timeout, st.clock));
  auto named = nodecheck::TLSHandshake(st.ctx, st.in.Dial, addr, node.SNI, st.timeout, st.clock);
  add("t4", named);
  out.line = {.node_id = node.ID, .stage = named.Stage, .mode = named.Mode, .server_name = node.SNI};
  return out;
}

void measureNodes(RunState& st, const std::vector<bundle::NodeEntry>& nodes) {
  const int total = static_cast<int>(nodes.size());
  for (int i = 0; i < total; ++i) {
    if (i > 0) {
      if (st.in.Pace) st.in.Pace();
      if (auto reason = stopNow(st); !reason.empty()) {
        st.truncate(reason);
        return;
      }
    }
    auto before = st.env();
    auto outcome = measureNode(st, nodes[static_cast<std::size_t>(i)]);
    if (st.env() != before) {
      st.truncate(kReasonNetworkChange);
      return;
    }
    std::ranges::move(outcome.checks, std::back_inserter(st.report.checks));
    st.entry.nodes.push_back(outcome.line);
    if (st.in.OnNode) st.in.OnNode(outcome.line);
    if (st.in.Progress) st.in.Progress(i + 1, total);
  }
}

void runLadder(RunState& st) {
  auto targets = nodecheck::PickTargets(st.in.Country, st.in.Rotation);
  auto before = st.env();
  auto results = nodecheck::RunLadder(st.ctx, st.in.Dial, targets, st.timeout, st.clock);
  if (st.env() != before) {
    st.truncate(kReasonNetworkChange);
    return;
  }
  std::map<std::string, std::size_t> used;  // results of each tier taken so far
  for (const auto& t : targets) {
    const auto& list = results[t.Tier];
    std::size_t& next = used[t.Tier];
    if (next >= list.size()) continue;
    st.report.checks.push_back(checkOf("t8" + tierSuffix(t.Tier), list[next++]));
  }
  st.report.ladder = nodecheck::Read(results);
  st.entry.ladder = st.report.ladder;
}

void runTunnelCheck(RunState& st) {
  std::string url = st.in.CheckURL.empty() ? std::string(kConnectivityCheckURL) : st.in.CheckURL;
  auto verdict = tunnelcheck::Check(st.in.SocksAddr, url, duration_cast<milliseconds>(st.timeout),
                                    tunnelcheck::CheckOptions{.CAFile = st.in.CheckCAFile});
  st.report.checks.push_back(tunnelCheckOf(verdict));
  st.entry.tunnel = verdict.Kind;
}

// An IPv4 or IPv6 address written out, not a host name.
bool isIPLiteral(const std::string& addr) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, addr.c_str(), buf) == 1 || ::inet_pton(AF_INET6, addr.c_str(), buf) == 1;
}

Report NewReport(const RunInput& in) {
  Report r;
  r.v = 1;
  r.probe_id = in.ProbeID;
  r.sent_at = base::unix_seconds(in.At);
  r.app_version = in.AppVersion;
  r.platform = in.Platform;
  r.network = in.Network;
  r.carrier = in.Carrier;
  r.country = in.Country;
  return r;
}

}  // namespace

std::vector<bundle::NodeEntry> nodesToMeasure(const RunInput& in) {
  const auto n = static_cast<std::int64_t>(in.Nodes.size());
  if (n == 0) return {};
  std::int64_t start = in.Offset % n;
  if (start < 0) start += n;
  std::int64_t k = std::clamp<std::int64_t>(in.Count, 1, n);
  k = std::min<std::int64_t>(k, kMaxRunNodes);
  std::vector<bundle::NodeEntry> out;
  for (std::int64_t i = 0; i < k; ++i) out.push_back(in.Nodes[static_cast<std::size_t>((start + i) % n)]);
  return out;
}

std::vector<bundle::NodeEntry> tunnelledNodes(const RunInput& in) {
  auto nodes = nodesToMeasure(in);
  if (in.KillSwitch) std::erase_if(nodes, [](const bundle::NodeEntry& n) { return !isIPLiteral(n.Addr); });
  return nodes;
}

std::vector<bundle::NodeEntry> RunInput::Planned() const {
  return SocksAddr.empty() ? nodesToMeasure(*this) : tunnelledNodes(*this);
}

std::string hostPort(const bundle::NodeEntry& node) {
  std::string host = node.Addr.find(':') != std::string::npos ? "[" + node.Addr + "]" : node.Addr;
  return host + ":" + std::to_string(node.Port);
}

std::string tierSuffix(std::string_view tier) {
  if (tier == nodecheck::kForeign) return "a";
  if (tier == nodecheck::kDomestic) return "b";
  if (tier == nodecheck::kState) return "c";
  return "";
}

nodecheck::DialFunc bypassDial(bypass::Dialer dialer) {
  return nodecheck::dial_with_hook([dialer = std::move(dialer)](int fd) -> std::optional<nodecheck::ProbeError> {
    if (auto st = dialer.Control(fd); !st) {
      return nodecheck::ProbeError{nodecheck::ProbeError::Source::kOther, 0, st.error().message()};
    }
    return std::nullopt;
  });
}

Check checkOf(std::string_view test, const nodecheck::Result& r) {
  return Check{.test = std::string(test),
               .stage = r.Stage,
               .mode = r.Mode,
               .server_name = r.ServerName,
               .took_ms = duration_cast<milliseconds>(r.Took).count()};
}

std::pair<Report, Entry> RunOnce(const nodecheck::Context& ctx, const RunInput& in, base::Clock& clock) {
  Duration timeout = in.Timeout < std::chrono::nanoseconds(1) ? Duration(nodecheck::kDefaultTimeout) : in.Timeout;
  RunState st{.ctx = ctx, .in = in, .clock = clock, .start = clock.now(), .timeout = timeout};
  st.report = NewReport(in);
  st.entry.at = base::unix_seconds(in.At);
  st.entry.trigger = in.Trigger;
  st.entry.network = in.Network;
  if (!in.SocksAddr.empty()) {
    runTunnelCheck(st);
    if (in.Dial) measureNodes(st, tunnelledNodes(in));
  } else {
    measureNodes(st, nodesToMeasure(in));
    runLadder(st);
  }
  return {std::move(st.report), std::move(st.entry)};
}

}  // namespace tavik::diag
