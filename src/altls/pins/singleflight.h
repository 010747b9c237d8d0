#pragma once
// One lookup at a time per name: callers that ask for a name while a lookup
// of it is running wait for that lookup and get its result, so a page with
// many resources on one site costs one query, not one per resource.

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
        std::shared_future<V> running = it->second;
        lock.unlock();
        return running.get();
      }
      calls_.emplace(key, promise.get_future().share());
    }
    V result = fn();
    {
      std::lock_guard lock(mu_);
      calls_.erase(key);
    }
    promise.set_value(result);
    return result;
  }

  // Lookups of `key` running now (tests wait for their callers to join).
  bool running(const std::string& key) const {
    std::lock_guard lock(mu_);
    return calls_.contains(key);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_future<V>> calls_;
};

}  // namespace tavik::altls::pins
