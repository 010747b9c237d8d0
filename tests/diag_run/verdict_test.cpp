// The verdict rules, the peer rule and the node selection, as tables.

#include "diag/verdict.h"

#include <gtest/gtest.h>

#include "diag/run.h"

namespace tavik::diag {
namespace {

struct VerdictCase {
  const char* ladder;
  std::vector<std::string> modes;
  const char* tunnel;
  bool peer;
  std::string_view want;
};

TEST(Verdict, Rules) {
  const VerdictCase cases[] = {
      // With a tunnel the ladder does not count.
      {"", {}, "ok", false, kVerdictFine},
      {"", {"ok", "ok"}, "ok", false, kVerdictFine},
      {"", {"ok", "timeout"}, "ok", false, kVerdictNodeDown},
      {"", {"timeout"}, "ok", true, kVerdictNodeDown},
      {"", {"timeout"}, "ok", false, kVerdictUnknown},
      {"", {"ok"}, "no_traffic", false, kVerdictOurs},
      {"allowlist_broad", {}, "no_traffic", false, kVerdictOurs},
      {"network_fine", {"ok"}, "check_unavailable", false, kVerdictUnknown},
      {"", {"ok"}, "wrong_answer", true, kVerdictUnknown},
      // Without a tunnel, by ladder.
      {"inconclusive", {"ok"}, "", false, kVerdictFine},
      {"inconclusive", {}, "", true, kVerdictUnknown},
      {"inconclusive", {"ok", "refused"}, "", false, kVerdictUnknown},
      {"network_fine", {}, "", true, kVerdictUnknown},
      {"network_fine", {"ok", "ok"}, "", false, kVerdictFine},
      {"network_fine", {"ok", "refused"}, "", false, kVerdictNodeDown},
      {"network_fine", {"timeout"}, "", true, kVerdictNodeDown},
      {"network_fine", {"timeout"}, "", false, kVerdictOurs},
      {"allowlist_broad", {"ok"}, "", false, kVerdictNotOurs},
      {"allowlist_narrow", {}, "", false, kVerdictNotOurs},
      {"connection_broken", {"ok"}, "", false, kVerdictFine},
      {"connection_broken", {"ok", "timeout"}, "", false, kVerdictNodeDown},
      {"connection_broken", {}, "", false, kVerdictNotOurs},
      {"connection_broken", {"timeout"}, "", true, kVerdictNotOurs},
      {"", {"ok"}, "", false, kVerdictUnknown},
      {"sunny", {"ok"}, "", false, kVerdictUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ladder << " / " << c.tunnel << " / " << c.modes.size() << " lines / peer "
                                      << c.peer);
    EXPECT_EQ(Verdict(c.ladder, c.modes, c.tunnel, c.peer), c.want);
  }
}

constexpr std::int64_t kAt = 1'700'000'000;

Entry entry_at(std::int64_t at, std::string network, std::vector<NodeLine> nodes, std::string tunnel = "") {
  return Entry{.at = at,
               .trigger = "background",
               .network = std::move(network),
               .tunnel = std::move(tunnel),
               .nodes = std::move(nodes)};
}

TEST(PeerRecentlyOK, OnlyAnotherNodeNearbyOnTheSameNetworkWithoutTunnel) {
  const Entry own = entry_at(kAt, "wireless", {{"n1", "none", "timeout", ""}});
  const NodeLine peer_ok{"n2", "tls", "ok", "n2.test"};
  struct Case {
    const char* what;
    Entry other;
    bool want;
  };
  const Case cases[] = {
      {"30 minutes earlier", entry_at(kAt - 30 * 60, "wireless", {peer_ok}), true},
      {"90 minutes later, the edge", entry_at(kAt + 90 * 60, "wireless", {peer_ok}), true},
      {"90 minutes and a second earlier", entry_at(kAt - 90 * 60 - 1, "wireless", {peer_ok}), false},
      {"2 hours earlier", entry_at(kAt - 2 * 3600, "wireless", {peer_ok}), false},
      {"the same moment", entry_at(kAt, "wireless", {peer_ok}), false},
      {"another network", entry_at(kAt - 60, "wired", {peer_ok}), false},
      {"through a tunnel", entry_at(kAt - 60, "wireless", {peer_ok}, "ok"), false},
      {"the same node", entry_at(kAt - 60, "wireless", {{"n1", "tls", "ok", ""}}), false},
      {"the peer failed too", entry_at(kAt - 60, "wireless", {{"n2", "tcp", "reset", ""}}), false},
      {"one ok line among others",
       entry_at(kAt - 60, "wireless", {{"n1", "tls", "ok", ""}, {"n3", "none", "refused", ""}, peer_ok}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PeerRecentlyOK({own, c.other}, own), c.want);
  }
}

TEST(Verdict, OfAHistoryEntryUsesThePeer) {
  Entry own = entry_at(kAt, "wired", {{"n1", "none", "timeout", ""}});
  own.ladder = "network_fine";
  Entry near = entry_at(kAt - 30 * 60, "wired", {{"n2", "tls", "ok", ""}});
  Entry far = entry_at(kAt - 2 * 3600, "wired", {{"n2", "tls", "ok", ""}});
  EXPECT_EQ(VerdictOf({far, own}, own), kVerdictOurs);
  EXPECT_EQ(VerdictOf({far, near, own}, own), kVerdictNodeDown);
}

std::vector<bundle::NodeEntry> pool(int n) {
  std::vector<bundle::NodeEntry> out;
  for (int i = 1; i <= n; ++i) out.push_back({.ID = std::to_string(i), .Addr = "10.0.0." + std::to_string(i)});
  return out;
}

std::vector<std::string> ids(const std::vector<bundle::NodeEntry>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.ID);
  return out;
}

TEST(NodeSelection, SliceFromTheOffsetWrapping) {
  struct Case {
    int pool;
    std::int64_t offset;
    int count;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {6, 5, 3, {"6", "1", "2"}},
      {6, 0, 0, {"1"}},
      {6, 2, -4, {"3"}},
      {6, -1, 2, {"6", "1"}},
      {6, -13, 1, {"6"}},
      {6, 13, 2, {"2", "3"}},
      {3, 1, 13, {"2", "3", "1"}},
      {30, 0, 20, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}},
      {30, 28, 12, {"29", "30", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
      {30, 0, 11, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}},
      {0, 4, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pool " << c.pool << " offset " << c.offset << " count " << c.count);
    RunInput in{.Nodes = pool(c.pool), .Offset = c.offset, .Count = c.count};
    EXPECT_EQ(ids(nodesToMeasure(in)), c.want);
    EXPECT_EQ(ids(in.Planned()), c.want);
  }
}

TEST(NodeSelection, KillSwitchKeepsOnlyAddressedNodesInATunnel) {
  std::vector<bundle::NodeEntry> nodes = {{.ID = "v4", .Addr = "203.0.113.7"},
                                          {.ID = "name", .Addr = "node.example"},
                                          {.ID = "v6", .Addr = "2001:db8::1"},
                                          {.ID = "almost", .Addr = "203.0.113"}};
  struct Case {
    const char* socks;
    bool kill_switch;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"127.0.0.1:2080", true, {"v4", "v6"}},
      {"127.0.0.1:2080", false, {"v4", "name", "v6", "almost"}},
      {"", true, {"v4", "name", "v6", "almost"}},  // no tunnel: the plain selection
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "socks '" << c.socks << "' kill switch " << c.kill_switch);
    RunInput in{.Nodes = nodes, .Count = 4, .SocksAddr = c.socks, .KillSwitch = c.kill_switch};
    EXPECT_EQ(ids(in.Planned()), c.want);
  }
}

TEST(NodeSelection, AddressesAndTierLetters) {
  EXPECT_EQ(hostPort({.Addr = "2001:db8::1", .Port = 443}), "[2001:db8::1]:443");
  EXPECT_EQ(hostPort({.Addr = "203.0.113.7", .Port = 8443}), "203.0.113.7:8443");
  EXPECT_EQ(hostPort({.Addr = "node.example", .Port = 443}), "node.example:443");
  EXPECT_EQ(tierSuffix("foreign"), "a");
  EXPECT_EQ(tierSuffix("domestic"), "b");
  EXPECT_EQ(tierSuffix("state"), "c");
  EXPECT_EQ(tierSuffix("orbital"), "");
}

}  // namespace
}  // namespace tavik::diag
