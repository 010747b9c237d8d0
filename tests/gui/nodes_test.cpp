// Nodes: the tag of a node and back, the person's choice by index, the node
// list refreshed from a real control plane (tools/devnet/controlplane.py), and
// switching a running connection between the real nodes of the devnet
// (tools/devnet/devnet.py) with the in-process engine.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "../bundle/signer.h"
#include "../firstcontact_devnet/control_plane.h"
#include "../watcher/fixture.h"
#include "app_fixture.h"
#include "base/files.h"
#include "embed/library_driver.h"
#include "engine/core/instance.h"
#include "gui/app.h"
#include "gui/logs.h"
#include "gui/node_tags.h"
#include "gui/nodes.h"
#include "gui/watcher.h"
#include "httpclient/httpclient.h"
#include "support/devnet.h"

namespace tavik::gui {
namespace {

using fixture::completeSettings;
using fixture::Install;
using fixture::ScriptedDriver;
using nlohmann::json;
using namespace std::chrono_literals;

bundle::NodeEntry bare_node(std::string id) {
  bundle::NodeEntry n;
  n.ID = std::move(id);
  n.Transport = "trojan";
  n.Addr = "127.0.0.1";
  n.Port = 443;
  return n;
}

TEST(NodeTags, TagForAndParseNodeIndex) {
  const std::vector<bundle::NodeEntry> nodes = {bare_node("a"), bare_node("b"), bare_node("a")};
  struct TagCase {
    const char* id;
    const char* want;
  } tags[] = {{"a", "node-0"}, {"b", "node-1"}, {"zz", ""}, {"", ""}};
  for (const auto& c : tags) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(tagFor(nodes, c.id), c.want);
  }
  EXPECT_EQ(tagFor({}, "a"), "");

  struct IndexCase {
    std::string_view tag;
    int want;
  } indexes[] = {
      {"node-12", 12},  {"12", 12}, {"node-0", 0},   {"node-x", -1}, {"select", -1},
      {"auto", -1},     {"", -1},   {"node-", -1},   {"node", -1},   {"node-+3", 3},
      {"node--2", -2},  {"+7", 7},  {"node-1x", -1}, {" 1", -1},     {"node-99999999999", -1},
      {"node-+-1", -1}, {"+", -1},
  };
  for (const auto& c : indexes) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(parseNodeIndex(c.tag), c.want);
  }
  // A tag made by tagFor names its node again.
  EXPECT_EQ(parseNodeIndex(tagFor(nodes, "b")), 1);
}

// The index rule of Select and SwitchNode, and what "can_apply" makes of it.
TEST(Select, IndexRuleWhileDisconnectedAndConnected) {
  Install in;
  App app({.env = &in.env, .systemProxy = &in.proxy});
  app.lock()->nodes = {bare_node("alpha"), bare_node("beta"), bare_node("gamma")};

  struct Step {
    int index;
    std::string wantSelected;
  } steps[] = {{1, "beta"}, {3, "beta"}, {99, "beta"}, {0, "alpha"}, {-1, ""}, {2, "gamma"}, {-7, ""}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.index);
    auto st = app.Select(s.index);
    EXPECT_EQ(app.lock()->selectedID, s.wantSelected);
    EXPECT_TRUE(st.CanApply);  // always while disconnected
    ASSERT_EQ(st.Nodes.size(), 3u);
    for (const auto& v : st.Nodes) EXPECT_EQ(v.Selected, v.ID == s.wantSelected) << v.ID;
  }

  // Connected on beta.
  auto running = std::make_shared<ScriptedDriver>();
  {
    auto f = app.lock();
    f->driver = running;
    f->pinnedID = f->currentID = "beta";
  }
  EXPECT_FALSE(app.Select(-1).CanApply);  // no choice: nothing to apply
  EXPECT_FALSE(app.Select(1).CanApply);   // the node already running
  EXPECT_TRUE(app.Select(2).CanApply);
  EXPECT_TRUE(app.Select(3).CanApply);  // past the end: the choice stays gamma
  EXPECT_EQ(app.lock()->selectedID, "gamma");
  EXPECT_EQ(running->starts + running->stops, 0);  // Select never touches the engine
}

// ---- The node list from a real control plane ------------------------------

constexpr const char* kSeed = "node list test signing seed";

struct ControlledInstall : Install {
  bundle::testing::TestSigner signer{kSeed};

  // A control plane serving `nodes` with the given tier words; versions from `firstVersion`.
  std::unique_ptr<::tavik::testing::ControlPlane> serve(const std::vector<std::string>& ids, const std::string& tier,
                                                        int firstVersion) {
    EXPECT_TRUE(base::write_file(dir.file("signing.key"), ::tavik::testing::KeyFile(kSeed, signer.public_b64())));
    json pool = json::array();
    json tiers = json::object();
    for (const auto& id : ids) {
      pool.push_back({{"id", id},
                      {"transport", "trojan"},
                      {"addr", "127.0.0.1"},
                      {"port", 4431},
                      {"password", "pw"},
                      {"sni", "localhost"},
                      {"country", "de"}});
      tiers[id] = tier;
    }
    json config = {{"signing_key", "signing.key"},
                   {"first_version", firstVersion},
                   {"nodes", pool},
                   {"identities", json::array({{{"id", "ident-1"},
                                                {"secret", "s3cret"},
                                                {"device_limit", 0},
                                                {"entitlements", {{"split_enabled", tier == "paid"}, {"tier", tier}}},
                                                {"node_tiers", tiers}}})}};
    auto cp = std::make_unique<::tavik::testing::ControlPlane>(dir, config);
    auto s = completeSettings();
    s.ControlURL = cp->url();
    s.IdentitySecret = "s3cret";
    s.SigningPubKey = signer.public_b64();
    save(s);
    return cp;
  }
};

std::vector<std::string> ids(const State& s) {
  std::vector<std::string> out;
  for (const auto& v : s.Nodes) out.push_back(v.ID);
  return out;
}

TEST(RefreshList, PublishesChangedNodesOnlyAndNeverUnderAConnection) {
  ControlledInstall in;
  App app({.env = &in.env, .systemProxy = &in.proxy});
  auto cp = in.serve({"n1", "n2"}, "free", 1);

  refreshList(app, nullptr);
  auto s = app.Status();
  EXPECT_EQ(ids(s), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(s.Tier, "free");
  EXPECT_FALSE(s.SplitAllowed);
  EXPECT_EQ(s.Nodes[0].Tier, "free");
  EXPECT_EQ(s.Nodes[0].Label, "DE · FREE · n1");
  EXPECT_EQ(cp->requests().size(), 1u);

  // The same nodes with new entitlements and tiers: nothing moves.
  cp.reset();
  auto paid = in.serve({"n1", "n2"}, "paid", 100);
  refreshList(app, nullptr);
  ASSERT_EQ(paid->requests().size(), 1u);
  s = app.Status();
  EXPECT_EQ(s.Tier, "free");
  EXPECT_FALSE(s.SplitAllowed);
  EXPECT_EQ(s.Nodes[0].Tier, "free");

  // A changed node list is published with the bundle's entitlements.
  paid->admin("nodes", {{"nodes", json::array({{{"id", "n3"},
                                                {"transport", "trojan"},
                                                {"addr", "127.0.0.1"},
                                                {"port", 4432},
                                                {"password", "pw"},
                                                {"sni", "localhost"}}})}});
  refreshList(app, nullptr);
  s = app.Status();
  EXPECT_EQ(ids(s), (std::vector<std::string>{"n3"}));
  EXPECT_EQ(s.Tier, "paid");
  EXPECT_TRUE(s.SplitAllowed);
  EXPECT_EQ(s.Nodes[0].Label, "— · n3");  // no country, and n3 has no tier entry

  // While a driver runs the list belongs to the connection: no fetch at all.
  {
    auto f = app.lock();
    f->driver = std::make_shared<ScriptedDriver>();
  }
  paid->admin("nodes", {{"nodes", json::array({{{"id", "n4"},
                                                {"transport", "trojan"},
                                                {"addr", "127.0.0.1"},
                                                {"port", 4433},
                                                {"password", "pw"},
                                                {"sni", "localhost"}}})}});
  refreshList(app, nullptr);
  EXPECT_EQ(paid->requests().size(), 2u);
  EXPECT_EQ(ids(app.Status()), (std::vector<std::string>{"n3"}));
}

TEST(RefreshList, FailuresLeaveTheListAndADeletionClearsIt) {
  ControlledInstall in;
  App app({.env = &in.env, .systemProxy = &in.proxy});
  app.lock()->nodes = {bare_node("kept")};

  // Without settings nothing is fetched and nothing changes.
  refreshList(app, nullptr);
  EXPECT_EQ(ids(app.Status()), (std::vector<std::string>{"kept"}));

  // A refused fetch keeps the list; an account deletion removes the
  // configuration, and the list with it.
  auto cp = in.serve({"n1"}, "free", 1);
  cp->admin("answer", {{"status", 500}, {"count", 1}});
  refreshList(app, nullptr);
  EXPECT_EQ(ids(app.Status()), (std::vector<std::string>{"kept"}));
  cp->admin("answer", {{"status", 403}, {"error", "account_deleted"}, {"count", 1}});
  refreshList(app, nullptr);
  auto s = app.Status();
  EXPECT_TRUE(s.AccountDeleted);
  EXPECT_EQ(s.Detail, "config deleted");
  EXPECT_TRUE(ids(s).empty());
  EXPECT_FALSE(s.Configured);
}

// ---- Switching between the devnet's real nodes -----------------------------

using ::tavik::testing::Devnet;
using ::tavik::testing::freePort;

// A listener that holds a loopback port while it lives.
struct HeldPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  HeldPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd); }
};

struct SwitchFixture {
  // Tunnel checks after a switch ask a loopback 204 answer through the tunnel.
  watchtest::CheckServer check;
  Install in;
  std::unique_ptr<Devnet> net;
  int socksPort = freePort();
  // Set by the test: the next driver fails to build, or is built for a port somebody holds.
  std::optional<std::string> buildError;
  std::optional<int> occupiedPort;
  std::atomic<int> built = 0;
  std::unique_ptr<App> app;

  SwitchFixture() {
    EXPECT_TRUE(base::make_dirs(in.dir.file("devnet")));
    net = std::make_unique<Devnet>(in.dir.file("devnet"));
    const auto& op = net->operatorConfig;
    auto s = completeSettings();
    s.ControlURL = op["control_url"];
    s.IdentityID = op["identity_id"];
    s.IdentitySecret = op["identity_secret"];
    s.SigningPubKey = op["signing_pubkey"];
    s.SocksPort = socksPort;
    s.ConnectMode = "socks";
    in.save(s);
    app = std::make_unique<App>(
        AppDeps{.env = &in.env,
                .helperSocket = {.path = in.dir.file("no-helper.sock")},
                .systemProxy = &in.proxy,
                .buildDriver = [this](const DriverRequest& r) -> base::Result<std::shared_ptr<embed::Driver>> {
                  ++built;
                  if (buildError) return base::fail(*buildError);
                  DriverRequest request = r;
                  if (occupiedPort) request.cfg.SocksPort = *occupiedPort;
                  return buildDriver(*app, request);
                },
                .helperInstalled = [] { return false; },
                .checkURL = check.url()});
  }

  int indexOf(const std::string& id) {
    auto f = app->lock();
    for (std::size_t i = 0; i < f->nodes.size(); ++i)
      if (f->nodes[i].ID == id) return static_cast<int>(i);
    return -1;
  }
  // The member the engine's selector uses now.
  std::string selectorMember() {
    auto f = app->lock();
    auto* library = dynamic_cast<embed::LibraryDriver*>(f->driver.get());
    if (!library || !library->instance()) return "<no engine>";
    return library->instance()->group_current("select").value_or("<none>");
  }
  // The node the engine's automatic group uses now.
  std::string automaticMember() {
    auto f = app->lock();
    const int index = f->driver ? parseNodeIndex(f->driver->SelectedTag()) : -1;
    return index >= 0 && static_cast<std::size_t>(index) < f->nodes.size()
               ? f->nodes[static_cast<std::size_t>(index)].ID
               : "<none>";
  }
  // A request to the control plane through the local proxy, hence through the node.
  long throughTunnel() {
    httpclient::Client http(httpclient::Options{
        .timeout = 10s, .dial = httpclient::Socks5Dialer("127.0.0.1", static_cast<std::uint16_t>(socksPort), {})});
    auto r = http.Get(net->run["control_url"].get<std::string>() + "/admin/state");
    if (!r)
      ADD_FAILURE() << "through the local proxy: " << r.error().message() << "\nlog:\n"
                    << base::read_file(logPath(in.env)).value_or("");
    return r ? r->status : -1;
  }
};

// The vless nodes present the run's self-signed certificate, which only the
// trojan node's settings carry to the engine; traffic is checked on trojan.
TEST(SwitchNode, MovesTheRunningEngineBetweenRealNodes) {
  SwitchFixture f;
  refreshList(*f.app, nullptr);
  const int ws = f.indexOf("devnet-vless-ws"), trojan = f.indexOf("devnet-trojan");
  ASSERT_GE(ws, 0);
  ASSERT_GE(trojan, 0);

  f.app->Select(ws);
  auto s = f.app->Connect();
  ASSERT_TRUE(s.Connected) << s.Detail;
  EXPECT_EQ(f.selectorMember(), base::sprintf("node-%d", ws));
  const int nodeCount = static_cast<int>(s.Nodes.size());

  // To another node: a new engine on the same local proxy, carrying traffic.
  auto first = f.app->lock()->driver;
  f.app->lock()->tunnelCheck = "no_traffic";
  s = f.app->SwitchNode(trojan);
  EXPECT_TRUE(s.Connected);
  EXPECT_NE(f.app->lock()->driver, first);
  EXPECT_EQ(f.app->lock()->pinnedID, "devnet-trojan");
  EXPECT_EQ(f.app->lock()->currentID, "devnet-trojan");
  EXPECT_TRUE(s.Nodes[static_cast<std::size_t>(trojan)].Current);
  EXPECT_FALSE(s.Nodes[static_cast<std::size_t>(ws)].Current);
  EXPECT_FALSE(s.CanApply);
  EXPECT_EQ(s.TunnelCheck, "ok");
  EXPECT_EQ(s.Detail, base::sprintf("connected — %d node(s) · SOCKS — some apps may bypass the VPN", nodeCount));
  EXPECT_EQ(f.selectorMember(), base::sprintf("node-%d", trojan));
  EXPECT_EQ(f.throughTunnel(), 200);
  EXPECT_FALSE(f.app->lock()->busy);

  // The node already running: nothing restarts.
  auto second = f.app->lock()->driver;
  const int builtBefore = f.built;
  s = f.app->SwitchNode(trojan);
  EXPECT_EQ(f.app->lock()->driver, second);
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(f.throughTunnel(), 200);
  EXPECT_LE(f.built - builtBefore, 1);  // at most a driver built and dropped unstarted

  // A driver that cannot be built: the running engine stays.
  f.buildError = "config: no usable node";
  s = f.app->SwitchNode(ws);
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(f.app->lock()->driver, second);
  EXPECT_EQ(s.Detail, "switch: config: no usable node");
  EXPECT_TRUE(s.Problem);
  EXPECT_TRUE(s.CanApply);  // ws is chosen, the engine still runs on trojan
  EXPECT_EQ(f.throughTunnel(), 200);
  f.buildError.reset();

  // Auto: the engine's own choice, no pin.
  s = f.app->SwitchNode(-1);
  EXPECT_TRUE(s.Connected);
  EXPECT_NE(f.app->lock()->driver, second);
  EXPECT_EQ(f.app->lock()->pinnedID, "");
  // The node in use is unknown until the watcher's next look; a look names
  // the member the engine's automatic group chose. The group may still move
  // between its members while it measures them, so look until the look and
  // the group agree.
  EXPECT_TRUE(fixture::eventually([&] {
    updateCurrent(*f.app);
    return f.app->lock()->currentID == f.automaticMember();
  })) << f.app->lock()->currentID
      << " vs " << f.automaticMember();
  EXPECT_FALSE(s.CanApply);
  EXPECT_EQ(f.selectorMember(), "auto");

  // A new engine that cannot start: the connection is down and the system proxy taken back.
  HeldPort held;
  f.occupiedPort = held.port;
  ASSERT_TRUE(f.in.proxy.socks.has_value());
  s = f.app->SwitchNode(trojan);
  EXPECT_FALSE(s.Connected);
  EXPECT_TRUE(s.Problem);
  EXPECT_TRUE(s.Detail.starts_with("switch: start: ")) << s.Detail;
  EXPECT_FALSE(s.SystemProxy);
  EXPECT_FALSE(f.in.proxy.socks.has_value());
  EXPECT_FALSE(f.app->lock()->busy);

  f.app->Disconnect();
}

}  // namespace
}  // namespace tavik::gui
