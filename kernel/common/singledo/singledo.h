// One call at a time, with a short memory: callers that come while the call runs join it, and
// the finished result (value and error alike) is served again until `wait` has passed since
// the call ended. Do runs a plain function in the calling thread; DoAsync runs an awaitable
// one in the calling task, and its joiners suspend instead of blocking (a Do that joins an
// awaitable call blocks its thread until that call ends).
//
// A fault in the function is reported to the caller that ran it and to every joiner as an
// error (kind kFault); it never leaves the slot taken.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kernel/common/errors/error.h"
#include "kernel/common/singleflight/latch.h"

namespace zelk::singledo {

using singleflight::ValueOf;

// The kept result of the last call and the instant that call ended.
template <class T, class TimePoint = std::chrono::steady_clock::time_point>
struct Result {
  ValueOf<T> Val{};
  std::optional<Error> Err;
  TimePoint Time{};
};

// Clock is anything with a static now() (tests substitute a fake one).
template <class T, class Clock = std::chrono::steady_clock>
class Single {
 public:
  using Value = ValueOf<T>;
  using Answer = std::tuple<Value, std::optional<Error>, bool>;  // (value, error, shared)

  explicit Single(std::chrono::nanoseconds wait) : wait_(wait) {}
  Single(const Single&) = delete;
  Single& operator=(const Single&) = delete;

  // fn: () -> zelk::Result<T>. shared is false only for the caller that ran fn.
  template <class F>
  Answer Do(F&& fn) {
    std::shared_ptr<Call> c;
    if (auto early = Enter(c)) {
      if (!early->second) return std::move(early->first);
      c->wg.Wait();
      return {c->val, c->err, true};
    }
    try {
      singleflight::Assign<T>(std::forward<F>(fn)(), c->val, c->err);
    } catch (...) {
      c->val = Value{};
      c->err = singleflight::CaptureFault(std::current_exception());
    }
    Leave(c);
    return {c->val, c->err, false};
  }

  // fn: () -> boost::asio::awaitable<zelk::Result<T>>. The Single must outlive the call. A
  // joiner whose task is cancelled while it waits gets ErrCanceled().
  template <class F>
  boost::asio::awaitable<Answer> DoAsync(F fn) {
    std::shared_ptr<Call> c;
    if (auto early = Enter(c)) {
      if (!early->second) co_return std::move(early->first);
      co_await c->wg.AsyncWait();
      if (!c->wg.Released()) co_return Answer{Value{}, ErrCanceled(), true};
      co_return Answer{c->val, c->err, true};
    }
    try {
      singleflight::Assign<T>(co_await fn(), c->val, c->err);
    } catch (...) {
      c->val = Value{};
      c->err = singleflight::CaptureFault(std::current_exception());
    }
    Leave(c);
    co_return Answer{c->val, c->err, false};
  }

  // Forgets the kept result and the running call; that call still answers its joiners, but
  // its result is not kept and the next Do starts a new call.
  void Reset() {
    std::lock_guard lock(mux_);
    call_.reset();
    result_.reset();
  }

 private:
  struct Call {
    singleflight::Latch wg;
    Value val{};
    std::optional<Error> err;
  };

  // Nothing: the caller is to run the function in the new call `c`. (answer, false): serve
  // the kept result. (unused, true): join the running call `c`.
  std::optional<std::pair<Answer, bool>> Enter(std::shared_ptr<Call>& c) {
    std::lock_guard lock(mux_);
    if (result_ && Clock::now() - result_->Time < wait_) {
      return std::pair(Answer{result_->Val, result_->Err, true}, false);
    }
    result_.reset();
    if (call_) {
      c = call_;
      return std::pair(Answer{}, true);
    }
    c = call_ = std::make_shared<Call>();
    return std::nullopt;
  }

  void Leave(const std::shared_ptr<Call>& c) {
    c->wg.Release();
    std::lock_guard lock(mux_);
    if (call_ != c) return;  // a Reset came in between
    call_.reset();
    result_.emplace(Result<T, typename Clock::time_point>{c->val, c->err, Clock::now()});
  }

  std::mutex mux_;
  const std::chrono::nanoseconds wait_;
  std::shared_ptr<Call> call_;
  std::optional<Result<T, typename Clock::time_point>> result_;
};

template <class T>
Single<T> NewSingle(std::chrono::nanoseconds wait) {
  return Single<T>(wait);
}

}  // namespace zelk::singledo
