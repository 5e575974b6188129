// ui::Task<T>: the UI's coroutine, and ui::TaskScope, the owner of running tasks.
//
// A task starts when awaited (or when a scope starts it) and every resumption after a
// suspension happens on the main loop, because everything it can await (futures, delays,
// workers) resumes there.
//
// Every task that nobody awaits belongs to a TaskScope, normally a member of the object whose
// state the task touches (declared last, so that it goes first). Destroying the scope
// destroys its suspended tasks (their frames, the frames they await, and the callbacks those
// had registered), so a task never resumes into an object that is gone; the futures of tasks
// started by the scope then fail with BrokenPromise. A scope must not be destroyed by one of
// its own tasks while that task runs.
#pragma once

#include <coroutine>
#include <exception>
#include <list>
#include <optional>
#include <type_traits>
#include <utility>

#include "app/common/async/future.h"

namespace zelk::ui {

template <class T>
class Task;
class TaskScope;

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

// The outermost frame of a task that a scope runs. It waits to be adopted by the scope,
// then runs, and at its end leaves the scope and frees itself.
struct Root {
  struct promise_type {
    TaskScope* scope = nullptr;
    std::list<std::coroutine_handle<promise_type>>::iterator it;

    Root get_return_object() { return Root{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    struct Leave {
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<promise_type> h) const noexcept;
      void await_resume() const noexcept {}
    };
    Leave final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() const noexcept;
  };
  std::coroutine_handle<promise_type> h;
};

Root RunDetached(Task<void> task);

template <class T>
Root RunInto(Task<T> task, Completer<T> c) {
  try {
    c.Complete(co_await std::move(task));
  } catch (...) {
    c.CompleteException(std::current_exception());
  }
}

inline Root RunIntoUnit(Task<void> task, Completer<Unit> c) {
  try {
    co_await std::move(task);
    c.Complete(Unit{});
  } catch (...) {
    c.CompleteException(std::current_exception());
  }
}

}  // namespace detail

class TaskScope {
 public:
  TaskScope() = default;
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  ~TaskScope() { Cancel(); }

  // Starts a task that nobody awaits. An exception that escapes it is logged.
  void Spawn(Task<void> task) { Adopt(detail::RunDetached(std::move(task))); }

  // Starts a task now and gives a future of its result that any number of callers can await.
  template <class T>
  Future<T> Start(Task<T> task) {
    Completer<T> c;
    auto f = c.future();
    Adopt(detail::RunInto<T>(std::move(task), std::move(c)));
    return f;
  }
  Future<Unit> Start(Task<void> task) {
    Completer<Unit> c;
    auto f = c.future();
    Adopt(detail::RunIntoUnit(std::move(task), std::move(c)));
    return f;
  }

  // Destroys every task of the scope that has not finished; the scope stays usable.
  void Cancel();
  size_t Running() const { return roots_.size(); }

 private:
  friend struct detail::Root::promise_type::Leave;
  void Adopt(detail::Root root);

  std::list<std::coroutine_handle<detail::Root::promise_type>> roots_;
};

// The process's own scope, for work that belongs to no object (it is never destroyed).
TaskScope& ProcessScope();

// Starts a task on the process's scope.
inline void Spawn(Task<void> task) { ProcessScope().Spawn(std::move(task)); }
template <class T>
Future<T> Start(Task<T> task) {
  return ProcessScope().Start(std::move(task));
}
inline Future<Unit> Start(Task<void> task) { return ProcessScope().Start(std::move(task)); }

}  // namespace zelk::ui

namespace zelk::ui {

// Completes with the position of the first of the futures to complete. Its callbacks on the
// others are removed then, or when the awaiting frame is destroyed first.
template <class... T>
Task<size_t> FirstOf(Future<T>... futures) {
  Completer<size_t> first;
  std::vector<Registration> regs;
  size_t next = 0;
  auto watch = [&](const auto& f) {
    regs.push_back(f.OnComplete([first, at = next] { first.Complete(at); }));
    ++next;
  };
  (watch(futures), ...);
  co_return co_await first.future();
}

}  // namespace zelk::ui
