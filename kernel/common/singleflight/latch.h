// Pieces shared by the helpers that let many callers share one run of a function: a
// completion latch that tasks wait on without blocking their thread, the run of the shared
// function with the capture of a fault inside it, and starting a detached task.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kernel/common/context/context.h"
#include "kernel/common/errors/error.h"

namespace zelk::singleflight {

// Counts one until Release; every suspended waiter then goes on, each on its own executor.
class Latch {
 public:
  Latch() = default;
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void Release();
  bool Released() const;
  // Suspends the calling task until released, or until the task's wait is cancelled (a race
  // it lost); tell the two apart with Released().
  boost::asio::awaitable<void> AsyncWait() const;

 private:
  mutable std::mutex mu_;
  bool done_ = false;
  // Made only when a task waits, so a latch that nobody waits on allocates nothing more.
  mutable std::optional<Context> ctx_;
  mutable CancelFunc release_;
};

// The error every caller of a shared run receives when its function raised: kind kFault,
// the exception's text, an empty line, then the stack of the task that ran the function.
Error CaptureFault(std::exception_ptr e);

// Starts `task` on `ex` as a detached task; the task must not let an exception escape.
void Spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);

// The value a result carries: T itself, or nothing for Result<void> functions.
template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Splits a function's Result into the value and error slots of a shared call.
template <class T>
void Assign(Result<T>&& r, ValueOf<T>& val, std::optional<Error>& err) {
  if (!r) {
    err = std::move(r.error());
    return;
  }
  if constexpr (!std::is_void_v<T>) val = std::move(*r);
}

template <class R>
struct IsAwaitable : std::false_type {};
template <class R>
struct IsAwaitable<boost::asio::awaitable<R>> : std::true_type {};

// Runs fn, a plain function returning zelk::Result<T> or one returning an awaitable of it, in
// the calling task. A fault (an exception) becomes the error and leaves the value empty.
template <class T, class F>
boost::asio::awaitable<std::pair<ValueOf<T>, std::optional<Error>>> Capture(F fn) {
  std::pair<ValueOf<T>, std::optional<Error>> out;
  try {
    if constexpr (IsAwaitable<std::invoke_result_t<F&>>::value) {
      Assign<T>(co_await fn(), out.first, out.second);
    } else {
      Assign<T>(fn(), out.first, out.second);
    }
  } catch (...) {
    out.first = ValueOf<T>{};
    out.second = CaptureFault(std::current_exception());
  }
  co_return out;
}

// Runs `finish` when dropped unless Dismiss came first: a task whose frame is destroyed before
// it ended (its io_context went away) still answers the callers that wait for it.
class FinishGuard {
 public:
  explicit FinishGuard(std::function<void()> finish) : finish_(std::move(finish)) {}
  FinishGuard(const FinishGuard&) = delete;
  FinishGuard& operator=(const FinishGuard&) = delete;
  ~FinishGuard() {
    if (finish_) finish_();
  }
  void Dismiss() { finish_ = nullptr; }

 private:
  std::function<void()> finish_;
};

}  // namespace zelk::singleflight
