// Opens the TUN device with auto_route and strict_route, says "ready" on
// standard output and holds the setup until standard input ends or the
// process is killed.

#include <unistd.h>

#include <cstdio>

#include "platform/tun/tun.h"

int main() {
  using namespace tavik;
  tun::Options options;
  options.auto_route = true;
  options.strict_route = true;
  auto device = tun::Device::open(options, platform::system_runner());
  if (!device) {
    std::fprintf(stderr, "tun_hold: %s\n", device.error().message().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {}
  return device->close() ? 0 : 1;
}
