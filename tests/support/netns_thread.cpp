#include "netns_thread.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "platform/command.h"

namespace tavik::testing {

NetnsThread::NetnsThread() {
  std::promise<int> ready;
  auto started = ready.get_future();
  thread_ = std::thread([this, &ready] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ready.set_value(errno);
      return;
    }
    tid_ = ::gettid();
    ready.set_value(0);
    loop();
  });
  unshare_errno_ = started.get();
}

NetnsThread::~NetnsThread() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void NetnsThread::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
}

void NetnsThread::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return done_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.erase(jobs_.begin());
    lock.unlock();
    job();
    lock.lock();
  }
}

std::string NetnsThread::ip(const std::string& args) {
  return run([&] {
    std::vector<std::string> argv = {"ip"};
    std::istringstream in(args);
    for (std::string a; in >> a;) argv.push_back(a);
    auto res = platform::ProcessRunner().run({.argv = argv});
    if (!res) return res.error().message();
    return res->ok() ? std::string() : "ip " + args + ": " + res->err;
  });
}

std::string NetnsThread::nft(const std::string& script) {
  return run([&] {
    auto res = platform::ProcessRunner().run({.argv = {"nft", "-f", "-"}, .input = script});
    if (!res) return res.error().message();
    return res->ok() ? std::string() : "nft: " + res->err;
  });
}

}  // namespace tavik::testing
