/*
 * Gathers the stops of a queue wait onto one waker, each under its own index, and turns the index
 * that fired into a WaitEnd and that into an error.
 */
#include "kernel/transport/mekya/queue.h"

namespace zelk::mekya {
namespace detail {
namespace {

// All differ from kQueueIndex, 0, so Push and Pop can tell a stop from a queue wake.
constexpr int kContextIndex = 1, kDeadlineIndex = 2, kGoneIndex = 3, kTimerIndex = 4;

}  // namespace

StopWatch::StopWatch(const std::shared_ptr<notify::Waker>& w, const Until& until) : w_(w), until_(until) {
  if (until.ctx.CanEnd()) ctx_ = until.ctx.AfterFunc([w] { w->Wake(kContextIndex); });
  if (until.deadline) until.deadline->Subscribe(w, kDeadlineIndex);
  if (until.gone) until.gone->Subscribe(w, kGoneIndex);
  if (until.timer) timer_ = AfterFuncAt(*until.timer, [w] { w->Wake(kTimerIndex); });
}

StopWatch::~StopWatch() {
  ctx_();
  if (until_.deadline) until_.deadline->Unsubscribe(w_.get());
  if (until_.gone) until_.gone->Unsubscribe(w_.get());
  timer_.Stop();
}

WaitEnd EndOf(int index) {
  switch (index) {
    case kDeadlineIndex:
      return WaitEnd::kDeadline;
    case kGoneIndex:
      return WaitEnd::kGone;
    case kTimerIndex:
      return WaitEnd::kTimer;
    default:
      return WaitEnd::kContext;
  }
}

}  // namespace detail

Error WaitError(WaitEnd end, const Context& ctx) {
  switch (end) {
    case WaitEnd::kDeadline:
      return ErrTimeout();
    case WaitEnd::kContext:
      if (auto e = ctx.Err()) return *e;
      return ErrCanceled();
    // kGone and kTimer land here, so both are reported as a closed connection.
    default:
      return ErrNetClosing();
  }
}

}  // namespace zelk::mekya
