/*
 * Lets two tasks share one connection without overlapping writes: bytes are queued under mu, and
 * whoever claims the turn writes for both.
 */
#include "kernel/transport/ssr/obfs/send_queue.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace zelk::ssr::obfs {
namespace {

netio::Task<void> DrainOwned(SendQueue* q, netio::ConnPtr c, std::shared_ptr<const void> owner,
                             std::function<void()> on_idle) {
  (void)owner;
  (void)co_await q->Drain(std::move(c), std::move(on_idle));
}

}  // namespace

void SendQueue::SpawnDrain(const boost::asio::any_io_executor& ex, netio::ConnPtr c, std::shared_ptr<const void> owner,
                           std::function<void()> on_idle) {
  boost::asio::co_spawn(ex, DrainOwned(this, std::move(c), std::move(owner), std::move(on_idle)),
                        boost::asio::detached);
}

bool SendQueue::QueueLocked(std::span<const std::byte> b) {
  AppendLocked(b);
  return ClaimLocked();
}

// At most one caller holds the turn; it lasts until Drain finds the queue empty or a write fails.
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
      // The empty check and the release share one lock, so bytes cannot slip in between and be
      // left without a sender.
      if (queued_.empty()) {
        in_flight_ = false;
        if (on_idle) on_idle();
        co_return Result<void>{};
      }
      // Taking the whole queue lets others append during the write, which runs without the lock.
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
