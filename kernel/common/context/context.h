// Cancellation contexts: cancellation, an optional deadline, parent-to-child propagation and
// one-shot actions run when the context ends. A Context is a cheap shared handle; the
// background context never ends. Awaited work binds to a context with ctx.Wait() raced
// against the operation, or by registering an action (close the socket) with AfterFunc.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kernel/common/errors/error.h"
#include "kernel/common/runtime/timer.h"

namespace zelk {

class Context;

// Unregisters an AfterFunc action. Returns true when it was unregistered before it ran;
// false when it has already started (or the context was already ended when registered).
class AfterFuncStop {
 public:
  AfterFuncStop() = default;
  bool operator()() const { return fn_ ? fn_() : false; }
  explicit AfterFuncStop(std::function<bool()> fn) : fn_(std::move(fn)) {}

 private:
  std::function<bool()> fn_;
};

class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const {
    if (fn_) fn_();
  }
  explicit CancelFunc(std::function<void()> fn) : fn_(std::move(fn)) {}

 private:
  std::function<void()> fn_;
};

class Context {
 public:
  // The background context: never ends, has no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  // False for contexts that can never end (the background context).
  bool CanEnd() const { return state_ != nullptr; }
  bool Done() const;
  // The reason it ended: ErrCanceled(), ErrDeadlineExceeded(), or a cause given to Cancel.
  std::optional<Error> Err() const;
  std::optional<TimePoint> Deadline() const;

  // Runs `action` once when the context ends, on the thread that ends it (or at once, on
  // this thread, when it has already ended). Actions must be short and non-blocking.
  AfterFuncStop AfterFunc(std::function<void()> action) const;

  // Completes when the context ends; never completes for the background context. Race it
  // against an operation with `||` to bound that operation by the context.
  boost::asio::awaitable<void> Wait() const;

  struct State;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, TimePoint);
  friend std::pair<Context, CancelFunc> WithCancelCause(const Context&, std::function<void(Error)>*);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace zelk
