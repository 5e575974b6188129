// ui::Task<T>: the UI's coroutine.
//
// GCC 12 may destroy temporaries of a co_await expression twice (a closure or a string passed
// by value, a returned future): the code always awaits a named local (`auto op = f(x);
// co_await op;`), never a call written inside the co_await.
// It starts when awaited (or when Spawn or Start runs it) and
// every resumption after a suspension happens on the main loop, because everything it can
// await (futures, delays, workers) resumes there.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "app/common/async/future.h"

namespace zelk::ui {

template <class T>
class Task;

namespace detail {

struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) const noexcept {
    auto c = h.promise().continuation;
    return c ? c : std::noop_coroutine();
  }
  void await_resume() const noexcept {}
};

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception() { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object();
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object();
  void return_void() {}
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using value_type = T;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
    h_.promise().continuation = caller;
    return h_;
  }
  T await_resume() {
    auto& p = h_.promise();
    if (p.error) std::rethrow_exception(p.error);
    if constexpr (!std::is_void_v<T>) return std::move(*p.value);
  }

 private:
  Handle h_;
};

namespace detail {

template <class T>
Task<T> Promise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// A coroutine that runs eagerly and frees itself when done.
struct Detached {
  struct promise_type {
    Detached get_return_object() const noexcept { return {}; }
    std::suspend_never initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() const noexcept;
  };
};

Detached RunDetached(Task<void> task);

template <class T>
Detached RunInto(Task<T> task, Completer<T> c) {
  try {
    c.Complete(co_await task);
  } catch (...) {
    c.CompleteException(std::current_exception());
  }
}

inline Detached RunIntoUnit(Task<void> task, Completer<Unit> c) {
  try {
    co_await task;
    c.Complete(Unit{});
  } catch (...) {
    c.CompleteException(std::current_exception());
  }
}

}  // namespace detail

// Starts a task that nobody awaits. An exception that escapes it is logged.
inline void Spawn(Task<void> task) { detail::RunDetached(std::move(task)); }

// Starts a task now and gives a future of its result that any number of callers can await.
template <class T>
Future<T> Start(Task<T> task) {
  Completer<T> c;
  detail::RunInto<T>(std::move(task), c);
  return c.future();
}
inline Future<Unit> Start(Task<void> task) {
  Completer<Unit> c;
  detail::RunIntoUnit(std::move(task), c);
  return c.future();
}

}  // namespace zelk::ui
