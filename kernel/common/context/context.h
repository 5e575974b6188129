// Cancellation contexts: cancellation, an optional deadline, parent-to-child propagation and
// one-shot actions run when the context ends. A Context is a cheap shared handle; the
// background context never ends. Awaited work binds to a context with ctx.Wait() raced
// against the operation, or by registering an action (close the socket) with AfterFunc.
//
// A child holds its parent only weakly and is registered with it only until the child ends
// or is destroyed, so a long-lived parent does not collect the children it has outlived.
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

namespace detail {
struct ContextState;
struct ContextAction;
}  // namespace detail

// Unregisters an AfterFunc action. Returns true when it was unregistered before it ran;
// false when it has already started (or the context was already ended when registered).
class AfterFuncStop {
 public:
  AfterFuncStop() = default;
  AfterFuncStop(std::weak_ptr<detail::ContextState> ctx, std::shared_ptr<detail::ContextAction> a)
      : ctx_(std::move(ctx)), action_(std::move(a)) {}
  bool operator()() const;
  // The same; and when the action has already started on another thread, waits until it has
  // returned and let go of what it captured. An owner that must stay the last to hold what
  // the action reaches (a socket that belongs to this thread's event loop) stops it this way.
  // Called from within the action itself, it does not wait. The action must not wait for the
  // caller.
  bool StopAndWait() const;

 private:
  std::weak_ptr<detail::ContextState> ctx_;
  std::shared_ptr<detail::ContextAction> action_;
};

// An AfterFunc action bound to a scope: stopped with StopAndWait when called and again on
// every way out of the scope, so that an action holding a socket of this thread's event
// loop never outlives its owner's use of it, and is never left registered by an early
// return. The action must not wait for the owner's thread.
class AfterFuncGuard {
 public:
  explicit AfterFuncGuard(AfterFuncStop stop) : stop_(std::move(stop)) {}
  AfterFuncGuard(const AfterFuncGuard&) = delete;
  AfterFuncGuard& operator=(const AfterFuncGuard&) = delete;
  ~AfterFuncGuard() { stop_.StopAndWait(); }
  // True when the action was unregistered by this call, before it ran.
  bool operator()() const { return stop_.StopAndWait(); }

 private:
  AfterFuncStop stop_;
};

// Ends the context that WithCancel, WithDeadline or WithTimeout made. The handle owns that
// context's chance to end: when it goes out of scope (or is assigned over) it ends the
// context, so a forgotten child never outlives its use. Move it to whoever must keep the
// context running past this scope.
class CancelFunc {
 public:
  CancelFunc() = default;
  CancelFunc(CancelFunc&&) noexcept = default;
  CancelFunc& operator=(CancelFunc&& other) noexcept;
  CancelFunc(const CancelFunc&) = delete;
  CancelFunc& operator=(const CancelFunc&) = delete;
  ~CancelFunc();

  // Ends the context with ErrCanceled(); calls after the first change nothing.
  void operator()() const;

 protected:
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
};

// The handle of WithCancelCause: like CancelFunc, and a call may say why the context ends.
class CancelCauseFunc : public CancelFunc {
 public:
  CancelCauseFunc() = default;
  using CancelFunc::operator();
  // Ends the context with ErrCanceled() as its Err() and `cause` as its Cause().
  void operator()(Error cause) const;

 private:
  friend std::pair<Context, CancelCauseFunc> WithCancelCause(const Context&);
  explicit CancelCauseFunc(std::shared_ptr<detail::ContextState> s) : CancelFunc(std::move(s)) {}
};

class Context {
 public:
  // The background context: never ends, has no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  // False for contexts that can never end (the background context).
  bool CanEnd() const { return state_ != nullptr; }
  bool Done() const;
  // Why it ended: ErrCanceled() or ErrDeadlineExceeded(); nothing while it runs.
  std::optional<Error> Err() const;
  // The cause given to the CancelCauseFunc that ended it (or that ended an ancestor, when
  // that ended it); Err() when no cause was given; nothing while it runs.
  std::optional<Error> Cause() const;
  std::optional<TimePoint> Deadline() const;

  // Runs `action` once when the context ends, on the thread that ends it (or at once, on
  // this thread, when it has already ended). Actions must be short and non-blocking; one
  // that throws is logged and does not keep the others from running.
  AfterFuncStop AfterFunc(std::function<void()> action) const;

  // Completes when the context ends; never completes for the background context. Race it
  // against an operation with `||` to bound that operation by the context.
  boost::asio::awaitable<void> Wait() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, TimePoint);
  friend std::pair<Context, CancelCauseFunc> WithCancelCause(const Context&);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace zelk
