// One call at a time, with a short memory: callers that come while the call runs join it, and
// the finished result (value and error alike) is served again until `wait` has passed since
// the call ended. Do runs the function in the calling task; joiners suspend instead of
// blocking their thread and go on on their own executor.
//
// A fault in the function is reported to the caller that ran it and to every joiner as an
// error (kind kFault); it never leaves the slot taken, nor does a call whose task is destroyed
// before it ended (its joiners get ErrCanceled()).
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

  // fn: () -> zelk::Result<T> or () -> boost::asio::awaitable<zelk::Result<T>>. shared is
  // false only for the caller that ran fn. A joiner whose wait is cancelled gets
  // ErrCanceled(). The Single must outlive the call.
  template <class F>
  boost::asio::awaitable<Answer> Do(F fn) {
    std::shared_ptr<Call> c;
    if (auto early = Enter(c)) {
      if (!early->second) co_return std::move(early->first);
      co_await c->wg.AsyncWait();
      if (!c->wg.Released()) co_return Answer{Value{}, ErrCanceled(), true};
      co_return Answer{c->val, c->err, true};
    }
    singleflight::FinishGuard abandoned([this, c] { Abandon(c); });
    std::tie(c->val, c->err) = co_await singleflight::Capture<T>(std::move(fn));
    abandoned.Dismiss();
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

  // The call's task was destroyed before fn ended: nothing to keep, the joiners learn so.
  void Abandon(const std::shared_ptr<Call>& c) {
    {
      std::lock_guard lock(mux_);
      if (call_ == c) call_.reset();
    }
    c->val = Value{};
    c->err = ErrCanceled();
    c->wg.Release();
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
