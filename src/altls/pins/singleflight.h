#pragma once
// One lookup at a time per name: callers that ask for a name while a lookup
// of it is running wait for that lookup and get its result, so a page with
// many resources on one site costs one query, not one per resource.

#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace tavik::altls::pins {

template <class V>
class SingleFlight {
 public:
  // fn() for `key`, or the result of the call of fn for `key` that is already
  // running. The first caller runs fn on its own thread.
  V run(const std::string& key, const std::function<V()>& fn) {
    std::promise<V> promise;
    {
      std::unique_lock lock(mu_);
      if (auto it = calls_.find(key); it != calls_.end()) {
        std::shared_future<V> running = it->second.result;
        ++it->second.waiters;
        joined_.notify_all();
        lock.unlock();
        return running.get();
      }
      calls_.emplace(key, Call{promise.get_future().share(), 0});
    }
    V result = fn();
    {
      std::lock_guard lock(mu_);
      calls_.erase(key);
    }
    promise.set_value(result);
    return result;
  }

  // Blocks until `n` callers wait for the running call for `key` (tests hold
  // the first call until the others have joined it).
  void wait_for_waiters(const std::string& key, int n) {
    std::unique_lock lock(mu_);
    joined_.wait(lock, [&] {
      auto it = calls_.find(key);
      return it != calls_.end() && it->second.waiters >= n;
    });
  }

 private:
  struct Call {
    std::shared_future<V> result;
    int waiters = 0;
  };
  std::mutex mu_;
  std::condition_variable joined_;
  std::map<std::string, Call> calls_;
};

}  // namespace tavik::altls::pins
