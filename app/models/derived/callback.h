// A function held by a value record. Records compare functions as function values: a copy of
// one equals it, two made separately never do, whatever they would run.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace zelk::app {

template <class Signature>
class FunctionValue;

template <class R, class... Args>
class FunctionValue<R(Args...)> {
 public:
  FunctionValue() = default;
  template <class Fn>
  explicit FunctionValue(Fn fn) : fn_(std::make_shared<const std::function<R(Args...)>>(std::move(fn))) {}

  explicit operator bool() const { return fn_ && *fn_; }
  // An empty function does nothing and gives a value-initialised result.
  R operator()(Args... args) const {
    if (*this) return (*fn_)(std::forward<Args>(args)...);
    return R();
  }
  // What equality and the hash look at.
  const void* identity() const { return fn_.get(); }
  bool operator==(const FunctionValue& other) const { return fn_ == other.fn_; }

 private:
  std::shared_ptr<const std::function<R(Args...)>> fn_;
};

// A callback without a result.
template <class... Args>
using Callback = FunctionValue<void(Args...)>;

}  // namespace zelk::app
