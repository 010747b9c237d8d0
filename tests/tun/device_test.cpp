// Setting up the TUN device and its routes in a network namespace, taking
// them back, and cleaning up after a process that died holding them.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "base/fd.h"
#include "netns_net.h"
#include "platform/tun/tun.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tavik::tun {
namespace {

using testing::NetnsThread;
using namespace testnet;
using Args = std::vector<std::string>;

#define TUN_NEED_NETNS(ns) \
  if (!(ns).ok()) GTEST_SKIP() << "no network namespaces here: " << std::strerror((ns).error())

// One rule of ours as "family priority what", e.g. "4 9000 table 2022".
std::set<std::string> rule_summary() {
  std::set<std::string> out;
  for (const auto& r : our_rules()) {
    std::string what =
        r.contains("table") ? "table " + r.value("table", std::string()) : "action " + r.value("action", std::string());
    out.insert(std::to_string(r.value("family", 0)) + " " + std::to_string(r.value("priority", 0)) + " " + what +
               (r.contains("not") ? " not" : "") + " fwmark " + r.value("fwmark", std::string()));
  }
  return out;
}

std::set<std::string> global_addresses(const nlohmann::json& link) {
  std::set<std::string> out;
  for (const auto& a : link.value("addr_info", nlohmann::json::array()))
    if (a.value("scope", std::string()) == "global")
      out.insert(a.value("local", std::string()) + "/" + std::to_string(a.value("prefixlen", 0)));
  return out;
}

bool has_flag(const nlohmann::json& link, const std::string& flag) {
  for (const auto& f : link.value("flags", nlohmann::json::array()))
    if (f == flag) return true;
  return false;
}

void expect_nothing_left(const std::string& when) {
  EXPECT_FALSE(nft_fence_present()) << when;
  EXPECT_EQ(our_rules().size(), 0u) << when;
  EXPECT_EQ(our_table_routes().size(), 0u) << when;
  EXPECT_FALSE(link_present("zarn-tun")) << when;
}

TEST(TunDevice, SetsUpWhatTheOptionsAskAndTakesAllOfItBack) {
  NetnsThread client, server;
  TUN_NEED_NETNS(client);
  ASSERT_EQ(make_uplink(client, server), "");
  const std::string rule4 = "4 9000 table 2022 not fwmark 0x2d2a", rule6 = "6 9000 table 2022 not fwmark 0x2d2a";
  const std::string fence4 = "4 9001 action unreachable not fwmark 0x2d2a",
                    fence6 = "6 9001 action unreachable not fwmark 0x2d2a";
  struct Case {
    const char* what;
    bool auto_route, strict_route, detect;
    int mtu;
    std::set<std::string> rules;
    std::size_t routes;
    bool fence;
  };
  const Case cases[] = {
      {"device only", false, false, false, 1500, {}, 0, false},
      {"auto_route", true, false, true, 9000, {rule4, rule6}, 2, false},
      {"auto_route and strict_route", true, true, true, 4000, {rule4, rule6, fence4, fence6}, 2, true},
  };
  client.run([&] {
    for (const auto& c : cases) {
      Options options;
      options.auto_route = c.auto_route;
      options.strict_route = c.strict_route;
      options.auto_detect_interface = c.detect;
      options.mtu = c.mtu;
      auto dev = Device::open(options, platform::system_runner());
      ASSERT_TRUE(dev) << c.what << ": " << dev.error().message();
      EXPECT_EQ(dev->physical_interface(), c.detect ? "uplink0" : "") << c.what;
      EXPECT_EQ(dev->physical_index(), c.detect ? static_cast<int>(::if_nametoindex("uplink0")) : 0) << c.what;

      auto links = ip_json("addr show dev zarn-tun");
      ASSERT_TRUE(links.is_array() && links.size() == 1) << c.what << ": " << links.dump();
      const auto& link = links[0];
      EXPECT_EQ(link.value("mtu", 0), c.mtu) << c.what;
      EXPECT_TRUE(has_flag(link, "UP")) << c.what;
      EXPECT_EQ(link.value("link_type", std::string()), "none") << c.what;  // a TUN device: bare IP packets
      EXPECT_EQ(global_addresses(link), (std::set<std::string>{"172.18.0.1/30", "fdfe:dcba:9876::1/126"})) << c.what;

      EXPECT_EQ(rule_summary(), c.rules) << c.what;
      auto routes = our_table_routes();
      EXPECT_EQ(routes.size(), c.routes) << c.what;
      for (const auto& r : routes) {
        EXPECT_EQ(r.value("dst", std::string()), "default") << c.what;
        EXPECT_EQ(r.value("dev", std::string()), "zarn-tun") << c.what;
      }

      EXPECT_EQ(nft_fence_present(), c.fence) << c.what;

      auto closed = dev->close();
      EXPECT_TRUE(closed) << c.what << ": " << closed.error().message();
      expect_nothing_left(c.what);
      EXPECT_TRUE(dev->close()) << c.what << ": a second close has nothing to take back";
      // The machine's own routes are untouched.
      auto main4 = ip_json("-4 route show default");
      ASSERT_TRUE(main4.is_array() && main4.size() == 1) << main4.dump();
      EXPECT_EQ(main4[0].value("dev", std::string()), "uplink0");
    }
  });
}

// Runs the real tool, except that one chosen command fails as if the kernel
// had refused it; records every command it is given.
class FailingRunner : public platform::CommandRunner {
 public:
  explicit FailingRunner(Args fail) : fail_(std::move(fail)) {}
  base::Result<platform::CommandResult> run(const platform::Command& cmd) override {
    calls.push_back(cmd.argv);
    if (cmd.argv == fail_) return platform::CommandResult{.exit_code = 2, .err = "RTNETLINK answers: injected\n"};
    return real_.run(cmd);
  }
  std::vector<Args> calls;

 private:
  Args fail_;
  platform::ProcessRunner real_;
};

TEST(TunDevice, AFailedStepTakesBackEveryEarlierOneNewestFirst) {
  NetnsThread client, server;
  TUN_NEED_NETNS(client);
  ASSERT_EQ(make_uplink(client, server), "");
  Options options;
  options.auto_route = options.strict_route = true;
  const auto plan = plan_changes(options);
  ASSERT_EQ(plan.size(), 10u);  // link, 2 addresses, 2 routes, 2 rules, 2 fence rules, the nftables fence
  client.run([&] {
    for (std::size_t k = 0; k < plan.size(); ++k) {
      const Args& failing = plan[k].apply;
      FailingRunner runner(failing);
      auto dev = Device::open(options, runner);
      ASSERT_FALSE(dev) << "step " << k;
      EXPECT_TRUE(dev.error().is(kTunError)) << "step " << k;
      EXPECT_NE(dev.error().message().find("injected"), std::string::npos) << dev.error().message();
      expect_nothing_left("failing at step " + std::to_string(k));

      // After the failing command: the undo of each earlier step, newest first, and nothing else.
      auto at = std::find(runner.calls.begin(), runner.calls.end(), failing);
      ASSERT_NE(at, runner.calls.end());
      std::vector<Args> undone(at + 1, runner.calls.end()), want;
      for (std::size_t i = k; i-- > 0;) want.push_back(plan[i].undo);
      EXPECT_EQ(undone, want) << "step " << k;
    }
  });
}

// A process started in the calling thread's namespace; its standard input is
// a pipe, its standard output and error go to another.
struct Child {
  pid_t pid = -1;
  base::UniqueFd in, out;
};

Child spawn(std::vector<std::string> args) {
  int to_child[2], from_child[2];
  Child h;
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return h;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDERR_FILENO);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&h.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) h.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  h.in = base::UniqueFd(to_child[1]);
  h.out = base::UniqueFd(from_child[0]);
  return h;
}

// Reads until the text holds `needle`, the end or a deadline; what was read.
std::string read_until(int fd, const std::string& needle) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.find(needle) == std::string::npos && base::wait_fd(fd, POLLIN, deadline)) {
    char buf[256];
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Sends "ping" to the helper at `socket_path`, trying until it listens or a
// deadline passes; its answer, or what went wrong.
std::string ping(const std::string& socket_path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  while (std::chrono::steady_clock::now() < deadline) {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // Not listening yet: wait a little on the helper's own time, not a timer of ours.
      ::poll(nullptr, 0, 20);
      continue;
    }
    const std::string request = "{\"op\":\"ping\"}\n";
    if (::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      return "write failed";
    return read_until(fd.get(), "\n");
  }
  return "the helper never listened";
}

const std::string kHolder = std::string(TAVIK_BINARY_DIR) + "/bin/tun_hold";
const std::string kHelper = std::string(TAVIK_BINARY_DIR) + "/bin/tavik-helper";

// Starts the holder (auto_route and strict_route) and kills it once its setup
// is up: what a helper that crashed mid-tunnel leaves. Empty when it went as
// planned, else what went wrong.
std::string crash_a_holder() {
  auto holder = spawn({kHolder});
  if (holder.pid <= 0) return "cannot start " + kHolder;
  auto said = read_until(holder.out.get(), "\n");
  if (said != "ready\n") return "the holder said: " + said;
  if (our_rules().size() != 4 || !nft_fence_present() || !link_present("zarn-tun")) return "the setup is not up";
  ::kill(holder.pid, SIGKILL);
  int status = 0;
  if (::waitpid(holder.pid, &status, 0) != holder.pid || !WIFSIGNALED(status)) return "the holder was not killed";
  return {};
}

TEST(TunDevice, ASetupLeftByAKilledProcessIsCleanedBeforeTheNextOne) {
  NetnsThread client;
  TUN_NEED_NETNS(client);
  ASSERT_EQ(client.ip("link set lo up"), "");
  client.run([&] {
    auto nothing = clean_stale(platform::system_runner());
    ASSERT_TRUE(nothing) << "nothing to clean is not an error: " << nothing.error().message();
    EXPECT_EQ(*nothing, 0);

    ASSERT_EQ(crash_a_holder(), "");
    // The kernel took the device with the process; the rules and the
    // nftables fence stay behind and would cut the namespace off.
    EXPECT_FALSE(link_present("zarn-tun"));
    EXPECT_EQ(our_rules().size(), 4u);
    EXPECT_TRUE(nft_fence_present());
    // A persistent device of our name left by someone else's tool goes too.
    ASSERT_TRUE(platform::ProcessRunner().run({.argv = {"ip", "tuntap", "add", "dev", "zarn-tun", "mode", "tun"}}));
    ASSERT_TRUE(link_present("zarn-tun"));

    Options options;
    options.auto_route = options.strict_route = true;
    auto dev = Device::open(options, platform::system_runner());
    ASSERT_TRUE(dev) << dev.error().message();
    EXPECT_EQ(our_rules().size(), 4u) << "the stale rules were replaced, not doubled";
    EXPECT_TRUE(dev->close());
    expect_nothing_left("after the new setup closed");

    // clean_stale alone after another crash.
    ASSERT_EQ(crash_a_holder(), "");
    auto cleaned = clean_stale(platform::system_runner());
    ASSERT_TRUE(cleaned) << cleaned.error().message();
    EXPECT_EQ(*cleaned, 5) << "four rules and the nftables table";
    expect_nothing_left("after clean_stale");
  });
}

TEST(TunDevice, TheHelperRemovesAStaleSetupWhenItStarts) {
  NetnsThread client;
  TUN_NEED_NETNS(client);
  ASSERT_EQ(client.ip("link set lo up"), "");
  testing::TempDir dir;
  client.run([&] {
    ASSERT_EQ(crash_a_holder(), "");
    auto helper = spawn({kHelper, "-socket", dir.file("helper.sock"), "-state-dir", dir.file("state")});
    ASSERT_GT(helper.pid, 0);
    auto log = read_until(helper.out.get(), "removed a stale zarn-tun setup");
    ::kill(helper.pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(helper.pid, &status, 0), helper.pid);
    EXPECT_NE(log.find("removed a stale zarn-tun setup (5 "), std::string::npos) << log;
    expect_nothing_left("after the helper started");
  });
}

TEST(TunDevice, TheHelperRemovesAnOwnerlessSetupWhenItExits) {
  NetnsThread client;
  TUN_NEED_NETNS(client);
  ASSERT_EQ(client.ip("link set lo up"), "");
  testing::TempDir dir;
  client.run([&] {
    auto helper = spawn({kHelper, "-socket", dir.file("helper.sock"), "-state-dir", dir.file("state")});
    ASSERT_GT(helper.pid, 0);
    // The helper serves once its start-up clean-up is done.
    auto pong = ping(dir.file("helper.sock"));
    ASSERT_NE(pong.find("\"ok\":true"), std::string::npos) << pong;
    // A setup whose owner died while this helper runs.
    std::string log;
    ASSERT_EQ(crash_a_holder(), "");
    ::kill(helper.pid, SIGTERM);
    log += read_until(helper.out.get(), "stopped");
    int status = 0;
    ASSERT_EQ(::waitpid(helper.pid, &status, 0), helper.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
    EXPECT_NE(log.find("removed a stale zarn-tun setup (5 "), std::string::npos) << log;
    expect_nothing_left("after the helper exited");
  });
}

TEST(TunDevice, WithoutADefaultRouteInterfaceDetectionFailsBeforeAnythingIsMade) {
  NetnsThread client;
  TUN_NEED_NETNS(client);
  ASSERT_EQ(client.ip("link set lo up"), "");
  client.run([&] {
    Options options;
    options.auto_route = options.auto_detect_interface = true;
    auto dev = Device::open(options, platform::system_runner());
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().message(),
              "tun: auto_detect_interface: bypass: the default route names no physical interface");
    expect_nothing_left("after the failed detection");
  });
}

TEST(TunDevice, WithoutNftOnlyStrictRouteFails) {
  NetnsThread client, server;
  TUN_NEED_NETNS(client);
  ASSERT_EQ(make_uplink(client, server), "");
  // A PATH that has the real ip and no nft.
  testing::TempDir bin;
  std::string ip_path;
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
    if (::access((std::string(dir) + "/ip").c_str(), X_OK) == 0) {
      ip_path = std::string(dir) + "/ip";
      break;
    }
  ASSERT_FALSE(ip_path.empty());
  ASSERT_EQ(::symlink(ip_path.c_str(), bin.file("ip").c_str()), 0);
  platform::ProcessRunner runner(bin.path());
  client.run([&] {
    for (bool strict : {false, true}) {
      Options options;
      options.auto_route = true;
      options.strict_route = strict;
      auto dev = Device::open(options, runner);
      if (!strict) {
        ASSERT_TRUE(dev) << dev.error().message();
        EXPECT_EQ(our_rules().size(), 2u);
        EXPECT_TRUE(dev->close());
      } else {
        ASSERT_FALSE(dev);
        EXPECT_TRUE(dev.error().is(platform::kCommandNotFound)) << dev.error().message();
      }
      expect_nothing_left(strict ? "strict without nft" : "without nft");
    }
  });
}

TEST(TunDevice, NamesTheKernelCannotTakeAreRefused) {
  // No device is made, so this needs no namespace.
  for (const std::string name : {"", "a-name-of-16-chr"}) {
    auto fd = open_tun(name);
    ASSERT_FALSE(fd) << name;
    EXPECT_TRUE(fd.error().is(kTunError));
  }
}

}  // namespace
}  // namespace tavik::tun
