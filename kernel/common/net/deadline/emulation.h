// Internal: the result token and deadline state shared by the stream and packet wrappers.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

#include "kernel/common/errors/error.h"
#include "kernel/common/net/deadline/deadline.h"

namespace zelk::deadline::detail {

inline int64_t ToNanos(TimePoint t) { return t.time_since_epoch().count(); }

inline Error CanceledError() { return Error("operation canceled", ErrorKind::kCanceled); }

// What a read does after taking the token.
enum class Next {
  kDeliver,        // the token holds a result of the reader's style: deliver it, then Put back
  kDirect,         // read the wrapped connection directly (the token is back in its slot)
  kDirectTracked,  // the same, with in_read set: the caller clears it with InReadGuard
  kBackground,     // start a background read that Puts its result (the token stays taken)
};

// Token: a type whose default value is the empty token; StyleOf(token) is 0 for the empty
// token and the result's read style otherwise.
template <class Token, class StyleFn>
class Emulation {
 public:
  explicit Emulation(StyleFn style_of) : style_of_(style_of) {}

  // Waits for the deadline or for a token that is empty or of `style`. With kDeliver the
  // result is moved to `out`.
  netio::Task<Result<Next>> Acquire(int style, Token& out) {
    for (;;) {
      auto expired = pipe_deadline_.Wait();
      if (expired->Closed()) co_return Fail(ErrTimeout());
      auto w = notify::Waker::Make();
      {
        std::lock_guard lock(mu_);
        if (present_) {
          int got = style_of_(token_);
          if (got == style) {
            present_ = false;
            out = std::move(token_);
            token_ = Token{};
            co_return Next::kDeliver;
          }
          if (got == 0) {
            if (disable_pipe_.load()) co_return Next::kDirect;
            if (deadline_.load() != 0) {
              present_ = false;
              co_return Next::kBackground;
            }
            in_read_.store(true);
            co_return Next::kDirectTracked;
          }
          // A result of another read style stays for a read of that style.
        }
        waiters_.Add(w, 0);
      }
      expired->Subscribe(w, 1);
      int index = co_await w->Wait();
      expired->Unsubscribe(w.get());
      {
        std::lock_guard lock(mu_);
        waiters_.Remove(w.get());
      }
      if (index == notify::kCanceled) co_return Fail(CanceledError());
    }
  }

  // Puts the token back (a result, or the empty token) and wakes waiting readers.
  void Put(Token t) {
    std::lock_guard lock(mu_);
    present_ = true;
    token_ = std::move(t);
    waiters_.WakeAll();
  }

  template <class InnerSet>
  Result<void> SetReadDeadline(TimePoint t, InnerSet inner_set) {
    if (disable_pipe_.load()) return inner_set(t);
    if (in_read_.load()) {
      disable_pipe_.store(true);
      return inner_set(t);
    }
    deadline_.store(ToNanos(t));
    pipe_deadline_.Set(t);
    return {};
  }

  bool ReaderReplaceable() const {
    std::lock_guard lock(mu_);
    if (!present_) return false;               // a background read is in flight
    if (style_of_(token_) != 0) return false;  // a result is pending
    if (disable_pipe_.load()) return true;
    return deadline_.load() == 0;
  }

  class InReadGuard {
   public:
    explicit InReadGuard(Emulation& e) : e_(&e) {}
    ~InReadGuard() { e_->in_read_.store(false); }
    InReadGuard(const InReadGuard&) = delete;
    InReadGuard& operator=(const InReadGuard&) = delete;

   private:
    Emulation* e_;
  };

 private:
  mutable std::mutex mu_;
  bool present_ = true;  // the token is in its slot
  Token token_{};
  notify::WaitList waiters_;
  StyleFn style_of_;
  std::atomic<int64_t> deadline_{0};
  std::atomic<bool> disable_pipe_{false};
  std::atomic<bool> in_read_{false};
  PipeDeadline pipe_deadline_;
};

}  // namespace zelk::deadline::detail
