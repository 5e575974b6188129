#include "kernel/transport/ssr/obfs/send_queue.h"

namespace zelk::ssr::obfs {

bool SendQueue::QueueLocked(std::span<const std::byte> b) {
  AppendLocked(b);
  return ClaimLocked();
}

bool SendQueue::ClaimLocked() {
  if (in_flight_ || queued_.empty()) return false;
  in_flight_ = true;
  return true;
}

netio::Task<Result<void>> SendQueue::Drain(netio::ConnPtr c, std::function<void()> on_idle) {
  for (;;) {
    std::vector<std::byte> out;
    {
      std::lock_guard lock(mu);
      if (queued_.empty()) {
        in_flight_ = false;
        if (on_idle) on_idle();
        co_return Result<void>{};
      }
      out.swap(queued_);
    }
    auto w = co_await c->Write(out);
    if (!w) {
      std::lock_guard lock(mu);
      in_flight_ = false;
      co_return Fail(w.error());
    }
  }
}

}  // namespace zelk::ssr::obfs
