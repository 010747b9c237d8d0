#pragma once
// A thread in a network namespace of its own; everything it runs (sockets,
// child processes) lives there.

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavik::testing {

class NetnsThread {
 public:
  NetnsThread();
  ~NetnsThread();
  NetnsThread(const NetnsThread&) = delete;
  NetnsThread& operator=(const NetnsThread&) = delete;

  bool ok() const { return unshare_errno_ == 0; }
  int error() const { return unshare_errno_; }
  pid_t tid() const { return tid_; }

  // Runs `f` on the namespace's thread and returns its result.
  template <class F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

  // Runs `ip` with the arguments (split at blanks) in this namespace; empty on
  // success, else what went wrong.
  std::string ip(const std::string& args);
  // Runs `nft -f -` with `script` on standard input in this namespace; empty on
  // success, else what went wrong.
  std::string nft(const std::string& script);

 private:
  void post(std::function<void()> job);
  void loop();

  std::thread thread_;
  int unshare_errno_ = 0;
  pid_t tid_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> jobs_;
  bool done_ = false;
};

}  // namespace tavik::testing
