// A callback held by a value record. Records compare callbacks as function values: a copy of
// a callback equals it, two callbacks made separately never do, whatever they would run.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace zelk::app {

template <class... Args>
class Callback {
 public:
  Callback() = default;
  template <class Fn>
  explicit Callback(Fn fn) : fn_(std::make_shared<const std::function<void(Args...)>>(std::move(fn))) {}

  explicit operator bool() const { return fn_ && *fn_; }
  void operator()(Args... args) const {
    if (*this) (*fn_)(std::forward<Args>(args)...);
  }
  // What equality and the hash look at.
  const void* identity() const { return fn_.get(); }
  bool operator==(const Callback& other) const { return fn_ == other.fn_; }

 private:
  std::shared_ptr<const std::function<void(Args...)>> fn_;
};

}  // namespace zelk::app
