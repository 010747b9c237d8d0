#pragma once
// File descriptors: an owning handle, and waiting on one against a deadline.

#include <sys/socket.h>

#include <chrono>

namespace tavik::base {

// Owns one descriptor and closes it when it goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Flags for send(2) on a socket whose peer may have gone: no SIGPIPE where the
// system can say so per call.
#ifdef MSG_NOSIGNAL
inline constexpr int kSendNoSignal = MSG_NOSIGNAL;
#else
inline constexpr int kSendNoSignal = 0;
#endif

using SteadyTime = std::chrono::steady_clock::time_point;

// Milliseconds left until `deadline` for poll(2): 0 once it has passed.
int remaining_ms(SteadyTime deadline);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT). False when the
// deadline passes (errno ETIMEDOUT) or poll fails (errno as poll left it).
bool wait_fd(int fd, short events, SteadyTime deadline);

}  // namespace tavik::base
