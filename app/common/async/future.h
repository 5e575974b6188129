// One-shot results on the main loop. A Completer is completed once (later attempts are
// ignored); every Future of it can be awaited any number of times, and callbacks and resumed
// tasks run in a later turn of the loop, never inside Complete.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/common/async/loop.h"

namespace zelk::ui {

struct Unit {
  bool operator==(const Unit&) const = default;
};

namespace detail {

template <class T>
struct FutureState {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  std::vector<std::function<void()>> callbacks;

  void Finish() {
    done = true;
    auto cbs = std::move(callbacks);
    callbacks.clear();
    if (cbs.empty()) return;
    Post([cbs = std::move(cbs)] {
      for (auto& cb : cbs) cb();
    });
  }
};

}  // namespace detail

template <class T>
class Future {
 public:
  Future() = default;
  explicit Future(std::shared_ptr<detail::FutureState<T>> s) : s_(std::move(s)) {}

  bool Valid() const { return s_ != nullptr; }
  bool IsDone() const { return s_ && s_->done; }
  bool HasError() const { return s_ && s_->done && s_->error; }
  // The value of a completed future; rethrows a stored exception.
  const T& Value() const {
    if (s_->error) std::rethrow_exception(s_->error);
    return *s_->value;
  }
  std::exception_ptr Exception() const { return s_ ? s_->error : nullptr; }

  // Runs fn (in a later turn) once the future is complete.
  void Then(std::function<void()> fn) const {
    if (s_->done) {
      Post(std::move(fn));
    } else {
      s_->callbacks.push_back(std::move(fn));
    }
  }

  bool await_ready() const noexcept { return s_->done; }
  void await_suspend(std::coroutine_handle<> h) const {
    s_->callbacks.push_back([h] { h.resume(); });
  }
  T await_resume() const { return Value(); }

 private:
  std::shared_ptr<detail::FutureState<T>> s_;
};

template <class T>
class Completer {
 public:
  Completer() : s_(std::make_shared<detail::FutureState<T>>()) {}

  Future<T> future() const { return Future<T>(s_); }
  bool IsCompleted() const { return s_->done; }

  // Both return false when the completer was already completed.
  bool Complete(T value) const {
    if (s_->done) return false;
    s_->value.emplace(std::move(value));
    s_->Finish();
    return true;
  }
  bool CompleteException(std::exception_ptr e) const {
    if (s_->done) return false;
    s_->error = std::move(e);
    s_->Finish();
    return true;
  }
  // Completes with the outcome of another (completed) future.
  bool CompleteFrom(const Future<T>& f) const {
    if (f.Exception()) return CompleteException(f.Exception());
    return Complete(f.Value());
  }

 private:
  std::shared_ptr<detail::FutureState<T>> s_;
};

template <class T>
Future<T> MakeReadyFuture(T value) {
  Completer<T> c;
  c.Complete(std::move(value));
  return c.future();
}

// The future's value, or none when it is not complete within the delay.
template <class T>
Future<std::optional<T>> WithTimeout(Future<T> f, Duration delay) {
  Completer<std::optional<T>> c;
  if (f.IsDone()) {
    if (f.Exception()) {
      c.CompleteException(f.Exception());
    } else {
      c.Complete(f.Value());
    }
    return c.future();
  }
  auto timer = std::make_shared<Timer>(delay, [c] { c.Complete(std::nullopt); });
  // The callback owns f: nothing else may keep a finished future's value alive.
  f.Then([c, f, timer] {
    timer->Cancel();
    if (f.Exception()) {
      c.CompleteException(f.Exception());
    } else {
      c.Complete(std::optional<T>(f.Value()));
    }
  });
  return c.future();
}

// A main-loop timer as an awaitable: completes after the delay. A zero delay lets the loop
// run once.
Future<Unit> Delay(Duration delay);

}  // namespace zelk::ui
