// Races several attempts at one job, each in its own task: the first attempt that succeeds
// gives the result and ends the shared context, which tells the others to stop; the first
// failure is remembered for when none succeeds. Attempts must watch the context that
// WithTimeout returns (race their work against ctx.Wait(), or close their socket from
// ctx.AfterFunc). A fault inside an attempt counts as that attempt's error. Nothing here
// blocks a thread: Wait suspends its task.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kernel/common/context/context.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/singleflight/latch.h"

namespace zelk::picker {

template <class T>
class Picker;

// A picker whose context ends after `timeout`, when `ctx` ends, or at the first success.
template <class T>
std::pair<std::shared_ptr<Picker<T>>, Context> WithTimeout(const Context& ctx, Duration timeout);

template <class T>
class Picker : public std::enable_shared_from_this<Picker<T>> {
 public:
  Picker(const Picker&) = delete;
  Picker& operator=(const Picker&) = delete;

  // Starts one attempt on `ex`. f: () -> boost::asio::awaitable<zelk::Result<T>>.
  template <class F>
  void Go(const boost::asio::any_io_executor& ex, F f) {
    {
      std::lock_guard lock(mu_);
      if (running_++ == 0) idle_ = std::make_shared<singleflight::Latch>();
    }
    singleflight::Spawn(ex, Attempt(this->shared_from_this(), std::move(f)));
  }

  // Waits until every attempt started so far has ended, ends the context, and returns the
  // first success (T{} when none succeeded). Returns early, with what is there, when the
  // waiting task itself is cancelled.
  boost::asio::awaitable<T> Wait() {
    for (;;) {
      std::shared_ptr<singleflight::Latch> idle;
      {
        std::lock_guard lock(mu_);
        if (running_ == 0) break;
        idle = idle_;
      }
      co_await idle->AsyncWait();
      if (!idle->Released()) break;
    }
    endContext();
    std::lock_guard lock(mu_);
    co_return result_;
  }

  // The first failed attempt's error; read it after Wait.
  std::optional<zelk::Error> Error() const {
    std::lock_guard lock(mu_);
    return err_;
  }

  // Ends the context if nothing has yet.
  void Close() { endContext(); }

 private:
  friend std::pair<std::shared_ptr<Picker<T>>, Context> WithTimeout<T>(const Context&, Duration);
  Picker(Context ctx, CancelFunc cancel) : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  template <class F>
  static boost::asio::awaitable<void> Attempt(std::shared_ptr<Picker> self, F f) {
    // An attempt whose task is destroyed before it ended still counts as ended, or Wait
    // would never return.
    singleflight::FinishGuard abandoned([self] { self->finish(Fail(ErrCanceled())); });
    auto [val, err] = co_await singleflight::Capture<T>(std::move(f));
    abandoned.Dismiss();
    if (err) {
      self->finish(Fail(std::move(*err)));
    } else {
      self->finish(std::move(val));
    }
  }

  void finish(zelk::Result<T>&& r) {
    bool won = false;
    std::shared_ptr<singleflight::Latch> idle;
    {
      std::lock_guard lock(mu_);
      if (!r) {
        if (!err_) err_ = std::move(r.error());
      } else if (!succeeded_) {
        succeeded_ = true;
        result_ = std::move(*r);
        won = true;
      }
    }
    if (won) endContext();  // before counting this attempt as ended, so Wait sees it done
    {
      std::lock_guard lock(mu_);
      if (--running_ == 0) idle = std::move(idle_);
    }
    if (idle) idle->Release();
  }

  // At most once, whichever comes first of the first success, Wait and Close.
  void endContext() {
    CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      if (!cancel_) return;
      cancel = std::move(*cancel_);
      cancel_.reset();
    }
    cancel();
  }

  mutable std::mutex mu_;
  Context ctx_;
  std::optional<CancelFunc> cancel_;
  int64_t running_ = 0;
  std::shared_ptr<singleflight::Latch> idle_;  // released when running_ drops to 0
  bool succeeded_ = false;
  T result_{};
  std::optional<zelk::Error> err_;
};

template <class T>
std::pair<std::shared_ptr<Picker<T>>, Context> WithTimeout(const Context& ctx, Duration timeout) {
  auto [child, cancel] = zelk::WithTimeout(ctx, timeout);
  std::shared_ptr<Picker<T>> p(new Picker<T>(child, std::move(cancel)));
  return {std::move(p), child};
}

}  // namespace zelk::picker
