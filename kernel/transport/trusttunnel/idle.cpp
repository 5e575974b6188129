/*
 * Closes an idle connection through a callback, using a count of live flows and a timer. The first
 * Enter cancels the wait, the last Leave starts a new one, and Stop drops the callback for good.
 */
#include "kernel/transport/trusttunnel/idle.h"

namespace zelk::trusttunnel {

std::shared_ptr<IdleCloser> IdleCloser::Start(const boost::asio::any_io_executor& ex, std::chrono::milliseconds after,
                                              std::function<void()> close) {
  // Arming waits until the object is in a shared_ptr, since weak_from_this is empty inside the
  // constructor.
  auto c = std::make_shared<IdleCloser>(ex, after, std::move(close));
  std::lock_guard lock(c->mu_);
  c->ArmLocked();
  return c;
}

IdleCloser::IdleCloser(const boost::asio::any_io_executor& ex, std::chrono::milliseconds after,
                       std::function<void()> close)
    : after_(after), timer_(ex), close_(std::move(close)) {}

void IdleCloser::ArmLocked() {
  if (!close_) return;
  // Cancelling can't recall a handler already queued with success, so the handler compares its
  // number with the current one.
  const uint64_t mine = ++generation_;
  timer_.expires_after(after_);
  timer_.async_wait([weak = weak_from_this(), mine](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    std::function<void()> close;
    {
      std::lock_guard lock(self->mu_);
      if (self->generation_ != mine || self->live_ > 0) return;
      close = std::exchange(self->close_, nullptr);
    }
    if (close) close();
  });
}

void IdleCloser::Enter() {
  std::lock_guard lock(mu_);
  if (live_++ == 0) {
    ++generation_;
    timer_.cancel();
  }
}

void IdleCloser::Leave() {
  std::lock_guard lock(mu_);
  if (--live_ == 0) ArmLocked();
}

void IdleCloser::Stop() {
  std::lock_guard lock(mu_);
  close_ = nullptr;
  ++generation_;
  timer_.cancel();
}

}  // namespace zelk::trusttunnel
