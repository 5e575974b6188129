// Internal: the result token and deadline state shared by the stream and packet wrappers.
#pragma once

#include <mutex>
#include <utility>

#include "kernel/common/errors/error.h"
#include "kernel/common/net/deadline/deadline.h"

namespace zelk::deadline::detail {

inline Error CanceledError() { return Error("operation canceled", ErrorKind::kCanceled); }

// What a read does after taking the token.
enum class Next {
  kDeliver,     // the token holds a result of the reader's style: deliver it, then Put back
  kDirect,      // read the wrapped connection directly (the token is back in its slot), inside
                // a DirectRead
  kBackground,  // start a background read that Puts its result (the token stays taken)
};

// Token: a type whose default value is the empty token; StyleOf(token) is 0 for the empty
// token and the result's read style otherwise.
//
// The deadline, the token and the count of direct reads change under one mutex, so a reader
// deciding on a direct read and a deadline set from another thread see each other: either
// the reader sees the deadline and reads in the background, or the setter sees the direct
// read and passes the deadline on to the wrapped connection as well.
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
            if (deadline_ != TimePoint{}) {
              present_ = false;
              co_return Next::kBackground;
            }
            ++direct_reads_;
            co_return Next::kDirect;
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

  // The deadline always times the emulated reads. While a direct read is blocked inside the
  // wrapped connection only that connection's own deadline can wake it, so t goes there too
  // (and its result is returned); it is taken back there once the direct reads are over.
  template <class InnerSet>
  Result<void> SetReadDeadline(TimePoint t, InnerSet inner_set) {
    std::lock_guard lock(mu_);
    deadline_ = t;
    pipe_deadline_.Set(t);
    if (direct_reads_ == 0) return {};
    inner_armed_ = true;
    return inner_set(t);
  }

  bool ReaderReplaceable() const {
    std::lock_guard lock(mu_);
    if (!present_) return false;               // a background read is in flight
    if (style_of_(token_) != 0) return false;  // a result is pending
    return deadline_ == TimePoint{};
  }

  // Held for the length of a direct read (after Acquire gave kDirect); made by
  // DirectReadScope.
  template <class InnerSet>
  class DirectRead {
   public:
    DirectRead(Emulation& e, InnerSet inner_set) : e_(&e), inner_set_(std::move(inner_set)) {}
    ~DirectRead() { e_->EndDirectRead(inner_set_); }
    DirectRead(const DirectRead&) = delete;
    DirectRead& operator=(const DirectRead&) = delete;

   private:
    Emulation* e_;
    InnerSet inner_set_;
  };

  // `inner_set` sets the wrapped connection's read deadline.
  template <class InnerSet>
  DirectRead<InnerSet> DirectReadScope(InnerSet inner_set) {
    return DirectRead<InnerSet>(*this, std::move(inner_set));
  }

 private:
  template <class InnerSet>
  void EndDirectRead(InnerSet& inner_set) {
    std::lock_guard lock(mu_);
    if (--direct_reads_ == 0 && std::exchange(inner_armed_, false)) {
      (void)inner_set(netio::kNoDeadline);  // the emulation keeps timing the next reads
    }
  }

  mutable std::mutex mu_;
  bool present_ = true;  // the token is in its slot
  Token token_{};
  notify::WaitList waiters_;
  StyleFn style_of_;
  TimePoint deadline_{};
  int direct_reads_ = 0;      // direct reads blocked in the wrapped connection
  bool inner_armed_ = false;  // a deadline was passed to the wrapped connection for them
  PipeDeadline pipe_deadline_;
};

}  // namespace zelk::deadline::detail
