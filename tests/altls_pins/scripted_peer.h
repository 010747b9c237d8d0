#pragma once
// A loopback TCP peer that plays a DNS-over-TCP resolver from a script: it
// reads one framed query per connection, then writes the scripted bytes (which
// may frame nothing sensible at all) and closes. Only for answers a real
// resolver would never send; well-formed answers come from nsd.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavik::altls::pins::testpeer {

class ScriptedPeer {
 public:
  // `reply` is written as it is after each query: include the length prefix.
  explicit ScriptedPeer(std::vector<std::uint8_t> reply);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Holds every reply until release() (a stalled resolver).
  void hold();
  void release();
  // Blocks until `n` queries have arrived.
  void wait_for_queries(int n);
  int connections() const;
  std::vector<std::uint8_t> last_query() const;

 private:
  void serve();
  void answer(int fd);

  std::vector<std::uint8_t> reply_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool closing_ = false;
  int connections_ = 0;
  int queries_ = 0;
  std::vector<std::uint8_t> last_query_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// The bytes framed with a 2-byte big-endian length.
std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& message);

}  // namespace tavik::altls::pins::testpeer
