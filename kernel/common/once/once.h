// Run-once helpers. Once is the guard: a done flag and a lock; Do runs its function only while
// the flag is clear, under the lock, and marks the guard done when the function ends, also
// when it ends by an exception (which then reaches Do's caller). Callers that arrive during
// the run wait for it. Reset re-arms a guard so that its function runs again.
//
// OnceFunc and OnceValue wrap a function so that it runs at most once however often the
// wrapper is called; when the run raised, every call raises that same exception.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace zelk::once {

class Once {
 public:
  Once() = default;
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  template <class F>
  void Do(F&& f) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    struct MarkDone {
      std::atomic<bool>& done;
      ~MarkDone() { done.store(true, std::memory_order_release); }
    } mark{done_};
    std::forward<F>(f)();
  }

  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  friend void Reset(Once& guard);
  std::mutex mu_;
  std::atomic<bool> done_{false};
};

// Re-arms the guard; waits for a run in progress to end first.
inline void Reset(Once& guard) {
  std::lock_guard lock(guard.mu_);
  guard.done_.store(false, std::memory_order_release);
}

// f: () -> void. The first call runs f; later calls do nothing (or raise f's exception again).
template <class F>
std::function<void()> OnceFunc(F f) {
  struct State {
    Once once;
    bool valid = false;
    std::exception_ptr fault;
    std::optional<F> f;
  };
  auto s = std::make_shared<State>();
  s->f.emplace(std::move(f));
  return [s] {
    s->once.Do([&] {
      try {
        (*s->f)();
      } catch (...) {
        s->fault = std::current_exception();
        throw;
      }
      s->f.reset();  // release whatever f holds
      s->valid = true;
    });
    if (!s->valid) std::rethrow_exception(s->fault);
  };
}

// f: () -> T. The first call runs f and keeps its value; every call returns that value.
template <class F, class T = std::invoke_result_t<F&>>
std::function<T()> OnceValue(F f) {
  struct State {
    Once once;
    bool valid = false;
    std::exception_ptr fault;
    std::optional<F> f;
    std::optional<T> value;
  };
  auto s = std::make_shared<State>();
  s->f.emplace(std::move(f));
  return [s]() -> T {
    s->once.Do([&] {
      try {
        s->value.emplace((*s->f)());
      } catch (...) {
        s->fault = std::current_exception();
        throw;
      }
      s->f.reset();
      s->valid = true;
    });
    if (!s->valid) std::rethrow_exception(s->fault);
    return *s->value;
  };
}

}  // namespace zelk::once
