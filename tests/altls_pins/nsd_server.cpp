#include "nsd_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/ports.h"

namespace tavik::altls::pins::testnsd {

namespace {

constexpr const char* kNsd = "/usr/sbin/nsd";

std::string nsd_run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  EXPECT_EQ(::pclose(p), 0) << command;
  return out;
}

std::vector<std::uint8_t> nsd_read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void nsd_write(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

}  // namespace

TestKey NsdServer::make_key(const std::string& name) {
  const std::string pem = dir_.file(name + ".pem");
  const std::string der = dir_.file(name + ".der");
  nsd_run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + pem + " 2>&1");
  nsd_run("openssl pkey -in " + pem + " -pubout -outform DER -out " + der);
  const std::string sum = nsd_run("openssl pkey -in " + pem + " -pubout -outform DER | sha256sum");
  TestKey key;
  key.digest = sum.substr(0, sum.find(' '));
  key.spki = nsd_read_file(der);
  EXPECT_EQ(key.digest.size(), 64u) << sum;
  return key;
}

NsdServer::NsdServer() {
  key1_ = make_key("key1");
  key2_ = make_key("key2");
  port_ = testing::freePort();
  const std::string& d = dir_.path();
  nsd_write(dir_.file("zarn.zone"),
            "$ORIGIN zarn.\n$TTL 300\n"
            "@ IN SOA ns.zarn. admin.zarn. 1 3600 600 86400 60\n"
            "@ IN NS ns.zarn.\n"
            "ns IN A 127.0.0.1\n"
            "site IN A 127.0.0.10\n"
            "_443._tcp.site 120 IN TLSA 3 1 1 " +
                key1_.digest +
                "\n"
                "_443._tcp.two 200 IN TLSA 3 1 1 " +
                key2_.digest +
                "\n"
                "_443._tcp.two 60 IN TLSA 3 0 1 " +
                key1_.digest +
                "\n"
                "_443._tcp.alias IN CNAME _443._tcp.site.zarn.\n"
                "bare IN A 127.0.0.11\n"
                "_443._tcp.bare IN TXT \"no key here\"\n");
  nsd_write(dir_.file("nsd.conf"), "server:\n  ip-address: 127.0.0.1\n  port: " + std::to_string(port_) +
                                       "\n  do-ip6: no\n  username: \"\"\n  chroot: \"\"\n"
                                       "  zonesdir: \"" +
                                       d + "\"\n  pidfile: \"" + d +
                                       "/nsd.pid\"\n"
                                       "  database: \"\"\n  zonelistfile: \"" +
                                       d +
                                       "/zone.list\"\n"
                                       "  xfrdfile: \"" +
                                       d + "/xfrd.state\"\n  xfrdir: \"" + d +
                                       "\"\n"
                                       "  logfile: \"" +
                                       d +
                                       "/nsd.log\"\n  server-count: 1\n  verbosity: 1\n"
                                       "remote-control:\n  control-enable: no\n"
                                       "zone:\n  name: zarn\n  zonefile: zarn.zone\n");
  const std::string conf = dir_.file("nsd.conf");
  const std::string out = dir_.file("nsd.out");
  pid_ = ::fork();
  if (pid_ == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(kNsd, kNsd, "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Waiting for a real server, with a deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (testing::canConnect(port_)) {
      ready_ = true;
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

NsdServer::~NsdServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string NsdServer::log() const {
  std::stringstream s;
  s << std::ifstream(dir_.file("nsd.out")).rdbuf() << std::ifstream(dir_.file("nsd.log")).rdbuf();
  return s.str();
}

}  // namespace tavik::altls::pins::testnsd
