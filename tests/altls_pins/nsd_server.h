#pragma once
// Debian's nsd serving a test zone "zarn." over TCP on loopback, with TLSA
// records made from real keys (openssl pkey -pubout -outform DER | sha256sum).
//
//   site.zarn    A 127.0.0.10, TLSA 3 1 1 <key 1> (TTL 120)
//   two.zarn     TLSA 3 1 1 <key 2> (TTL 200), TLSA 3 0 1 <key 1> (TTL 60)
//   alias.zarn   _443._tcp CNAME to site's TLSA name (records of another owner)
//   bare.zarn    A 127.0.0.11; its TLSA name holds only a TXT record
//   absent.zarn  nothing (name error); names outside "zarn." are refused

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tavik::altls::pins::testnsd {

struct TestKey {
  std::string digest;              // as sha256sum printed it
  std::vector<std::uint8_t> spki;  // the DER SubjectPublicKeyInfo
};

class NsdServer {
 public:
  // Starts nsd and waits (up to 20 s) until it accepts TCP connections.
  NsdServer();
  ~NsdServer();
  NsdServer(const NsdServer&) = delete;
  NsdServer& operator=(const NsdServer&) = delete;

  bool running() const { return pid_ > 0 && ready_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const;
  const TestKey& key1() const { return key1_; }
  const TestKey& key2() const { return key2_; }

 private:
  TestKey make_key(const std::string& name);

  testing::TempDir dir_;
  TestKey key1_;
  TestKey key2_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace tavik::altls::pins::testnsd
