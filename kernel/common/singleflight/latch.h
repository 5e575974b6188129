// Pieces shared by the helpers that let many callers share one run of a function: a
// completion latch that threads and tasks can both wait on, the capture of a fault inside the
// shared function, and starting a detached task.
#pragma once

#include <condition_variable>
#include <exception>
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

// Counts one until Release; every waiter, blocked thread or suspended task, then goes on.
class Latch {
 public:
  Latch() = default;
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void Release();
  bool Released() const;
  // Blocks the calling thread until released.
  void Wait() const;
  // Suspends the calling task until released, or until the task's wait is cancelled (a race
  // it lost); tell the two apart with Released().
  boost::asio::awaitable<void> AsyncWait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  // Made only when a task waits, so purely thread-side use allocates nothing more.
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

}  // namespace zelk::singleflight
