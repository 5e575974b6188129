// A load-once cache for callers on plain threads: the first caller of a key runs the load,
// callers that arrive meanwhile wait for it, later callers get the stored result (one lock and
// one map lookup) until the key is forgotten or the cache reset. A fault in the load reaches
// every caller as an error of kind kFault and never leaves a key taken.
#pragma once

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "kernel/common/errors/error.h"

namespace zelk::geodata {

template <class T>
class StoredFlight {
 public:
  struct Answer {
    Result<T> value;
    bool shared = false;  // another caller took part in (or later received) this load
  };

  // fn: () -> Result<T>, run in the calling thread when the key holds nothing.
  template <class F>
  Answer Do(const std::string& key, F fn) {
    std::shared_ptr<Call> c;
    {
      std::unique_lock lock(mu_);
      if (auto it = calls_.find(key); it != calls_.end()) {
        c = it->second;
        if (!c->value) {
          ++c->dups;
          c->done.wait(lock, [&] { return c->value.has_value(); });
        }
        return {*c->value, true};
      }
      c = std::make_shared<Call>();
      calls_.emplace(key, c);
    }
    Result<T> r = Run(fn);
    std::lock_guard lock(mu_);
    c->value = std::move(r);
    c->done.notify_all();
    return {*c->value, c->dups > 0};
  }

  // The key's stored result without loading or waiting: nothing while the key holds nothing
  // or its load is still running.
  std::optional<Result<T>> Stored(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    if (it == calls_.end() || !it->second->value) return std::nullopt;
    return *it->second->value;
  }

  // How many callers wait on the key's running load (none once it has ended).
  int Waiting(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() || it->second->value ? 0 : it->second->dups;
  }

  // Drops the key's record; a running load still answers its waiters.
  void Forget(const std::string& key) {
    std::lock_guard lock(mu_);
    calls_.erase(key);
  }
  void Reset() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  struct Call {
    std::optional<Result<T>> value;
    int dups = 0;
    std::condition_variable done;  // waited on with mu_
  };

  template <class F>
  static Result<T> Run(F& fn) {
    try {
      return fn();
    } catch (...) {
      return Fail(ErrorFromException(std::current_exception()));
    }
  }

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace zelk::geodata
