// The load side of bench/proxies/compare.py, and a host for the engine.
//   proxy_compare serve CONFIG.json
//       runs the engine from that document until stdin closes or SIGTERM
//   proxy_compare load [--socks PORT] [--mib N] [--pid PID] [--inner-tls 0|1]
//       starts its own sink and echo servers on loopback, then measures, straight
//       or through the SOCKS5 proxy on PORT: N MiB on one connection, N MiB over
//       64 connections, and the round trip of a small request on a fresh and on an
//       open connection. With --pid, also the CPU seconds (user + system) process
//       PID spent during each of the two throughput runs. With --inner-tls 1 the
//       throughput runs go through TLS 1.3 to a TLS sink, so that the proxy
//       carries TLS records. Prints one JSON object.
//   proxy_compare fresh --socks PORT [--warm 0|1] [--pid PID]
//       the small request on fresh connections alone; with --warm 1 one
//       connection goes first and is not counted, so that a proxy that keeps
//       TLS session tickets holds one when the measurement starts. Prints
//       {"fresh_us": ..., "cpu_us": ...}: the median round trip, and with --pid
//       the CPU time process PID spent per fresh connection (-1 without).
// Clients and servers are plain blocking sockets on threads of their own, so
// every proxy under test sees the same traffic.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "../common/inner_tls.h"
#include "../common/loopback_load.h"
#include "engine/core/instance.h"

namespace {

using namespace tavik::bench;

// User + system CPU seconds of a whole process (every thread, living or
// ended), from /proc/<pid>/stat; -1 when it cannot be read.
double cpu_seconds(long pid) {
  if (pid <= 0) return -1;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: fields count from the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  if (!rest) return -1;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// MiB/s of one throughput run, and the CPU seconds `pid` spent on it.
struct Run {
  double mibps = 0;
  double cpu_s = -1;
};

// `inner`: through TLS 1.3 of our own inside the tunnel, to a TLS sink.
Run measured(long pid, const InnerTls* inner, std::uint16_t proxy, std::uint16_t sink_port, std::size_t total,
             int connections) {
  double before = cpu_seconds(pid);
  Run r;
  r.mibps = inner ? tls_throughput(*inner, proxy, sink_port, total, connections)
                  : throughput(proxy, sink_port, total, connections);
  double after = cpu_seconds(pid);
  if (before >= 0 && after >= 0) r.cpu_s = after - before;
  return r;
}

int load(int argc, char** argv) {
  std::uint16_t proxy = 0;
  std::size_t mib = 1024;
  long pid = 0;
  bool inner_tls = false;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--socks")
      proxy = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
    else if (flag == "--inner-tls")
      inner_tls = std::atoi(argv[i + 1]) != 0;
    else if (flag == "--mib")
      mib = static_cast<std::size_t>(std::atoll(argv[i + 1]));
    else if (flag == "--pid")
      pid = std::atol(argv[i + 1]);
    else
      return std::fprintf(stderr, "proxy_compare load: unknown flag %s\n", flag.c_str()), 2;
  }
  std::optional<InnerTls> inner;
  if (inner_tls) inner.emplace();
  const InnerTls* tls = inner ? &*inner : nullptr;
  Server sinks = tls ? Server([tls](int c) { tls_sink(*tls, c); }) : Server(sink);
  Server echoes(echo);
  std::size_t total = mib << 20;
  Run one = measured(pid, tls, proxy, sinks.port, total, 1);
  Run many = measured(pid, tls, proxy, sinks.port, total, 64);
  Latency lat = latency(proxy, echoes.port);
  std::printf(
      "{\"one_mibps\": %.1f, \"many_mibps\": %.1f, \"one_cpu_s\": %.3f, \"many_cpu_s\": %.3f, "
      "\"fresh_us\": %.1f, \"open_us\": %.1f}\n",
      one.mibps, many.mibps, one.cpu_s, many.cpu_s, lat.fresh_us, lat.open_us);
  std::fflush(stdout);
  // Not waiting for the servers' connections to end: through a transport
  // without a half close (WebSocket) the far side may only learn of our
  // close when the proxy gives up on the connection.
  std::_Exit(0);
}

int fresh(int argc, char** argv) {
  std::uint16_t proxy = 0;
  bool warm = false;
  long pid = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--socks")
      proxy = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
    else if (flag == "--warm")
      warm = std::atoi(argv[i + 1]) != 0;
    else if (flag == "--pid")
      pid = std::atol(argv[i + 1]);
    else
      return std::fprintf(stderr, "proxy_compare fresh: unknown flag %s\n", flag.c_str()), 2;
  }
  Server echoes(echo);
  if (warm) {
    char msg[64] = "warm";
    int fd = open_connection(proxy, echoes.port);
    write_all(fd, msg, sizeof msg);
    read_exact(fd, msg, sizeof msg);
    ::close(fd);
  }
  constexpr int kFresh = 300;
  double before = cpu_seconds(pid);
  Latency lat = latency(proxy, echoes.port, kFresh, 1);
  double after = cpu_seconds(pid);
  double cpu_us = before >= 0 && after >= 0 ? (after - before) * 1e6 / kFresh : -1;
  std::printf("{\"fresh_us\": %.1f, \"cpu_us\": %.1f}\n", lat.fresh_us, cpu_us);
  std::fflush(stdout);
  std::_Exit(0);
}

int serve(const char* path) {
  std::ifstream f(path);
  std::stringstream text;
  text << f.rdbuf();
  std::string document = text.str();
  auto made = tavik::engine::Instance::create(std::string_view(document));
  if (!made) return std::fprintf(stderr, "proxy_compare: %s\n", made.error().message().c_str()), 1;
  if (auto s = (*made)->start(); !s) return std::fprintf(stderr, "proxy_compare: %s\n", s.error().message().c_str()), 1;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  (void)(*made)->close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "load") return load(argc, argv);
  if (mode == "fresh") return fresh(argc, argv);
  if (mode == "serve" && argc == 3) return serve(argv[2]);
  std::fprintf(stderr,
               "usage: proxy_compare load [--socks PORT] [--mib N] [--pid PID] [--inner-tls 0|1] | proxy_compare fresh --socks PORT [--warm 0|1] [--pid PID] | "
               "proxy_compare serve CONFIG.json\n");
  return 2;
}
