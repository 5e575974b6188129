/*
 * Push and Pop share the queue under mu_, and Push swaps in a new signal before closing the old
 * one, so each arrival wakes whoever holds the old one.
 */
#include "kernel/transport/tuic/v5/inbox.h"

namespace zelk::tuic::v5 {

bool Inbox::Push(Packet p) {
  std::lock_guard lock(mu_);
  if (closed_ || packets_.size() >= kCapacity) return false;
  packets_.push_back(std::move(p));
  std::exchange(arrived_, notify::Signal::Make())->Close();
  return true;
}

void Inbox::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  packets_.clear();
  arrived_->Close();
}

netio::Task<Result<Packet>> Inbox::Pop() {
  for (;;) {
    auto expired = deadline_.Wait();
    std::shared_ptr<notify::Signal> arrived;
    {
      std::lock_guard lock(mu_);
      // Closing wins over the deadline, and the deadline wins over packets still queued.
      if (closed_) co_return Fail(ErrNetClosing());
      if (expired->Closed()) co_return Fail(ErrTimeout());
      if (!packets_.empty()) {
        Packet p = std::move(packets_.front());
        packets_.pop_front();
        co_return p;
      }
      // Taken under the lock, so a Push before the wait closes this very signal.
      arrived = arrived_;
    }
    if (co_await notify::WaitAny({arrived, expired}) == notify::kCanceled) co_return Fail(ErrCanceled());
  }
}

}  // namespace zelk::tuic::v5
