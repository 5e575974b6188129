/*
 * Moves packets from many sessions to one socket. Push appends under the mutex and wakes the send
 * loop, which swaps out the whole queue and writes it without the lock, so sessions do not wait
 * for the socket. Close wakes the loop both from an empty queue and from a pacing pause.
 */
#include "kernel/transport/kcp/outbox.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/common/runtime/timer.h"

namespace zelk::kcp {
namespace {

// Packets queued for the socket at most; beyond it new ones are dropped, as a full socket
// buffer would, and the engines retransmit them.
constexpr size_t kQueueLimit = 8192;

}  // namespace

void Outbox::Start(boost::asio::any_io_executor executor, std::function<bool(Error)> on_error) {
  auto self = shared_from_this();
  boost::asio::co_spawn(
      executor, [self, on_error = std::move(on_error)]() mutable { return self->SendLoop(std::move(on_error)); },
      boost::asio::detached);
}

void Outbox::Push(buf::Buffer packet, const netio::Addr& to) {
  std::lock_guard lock(mu_);
  if (closed_ || queue_.size() >= kQueueLimit) return;
  queue_.push_back({std::move(packet), to});
  wake_.WakeAll();
}

// 0 turns pacing off. The loop copies the rate with each batch, so a change applies from the next
// batch on.
void Outbox::SetRateLimit(uint32_t bytes_per_second) {
  std::lock_guard lock(mu_);
  rate_ = bytes_per_second;
}

void Outbox::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
  wake_.WakeAll();
  ended_->Close();
}

netio::Task<void> Outbox::SendLoop(std::function<bool(Error)> on_error) {
  TimePoint next = Clock::now();
  for (;;) {
    std::deque<Item> batch;
    uint32_t rate = 0;
    auto w = notify::Waker::Make();
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return;
      batch.swap(queue_);
      rate = rate_;
      // Added under the lock that saw the queue empty, so a Push right after it still wakes the
      // loop.
      if (batch.empty()) wake_.Add(w, 0);
    }
    if (batch.empty()) {
      int index = co_await w->Wait();
      std::lock_guard lock(mu_);
      wake_.Remove(w.get());
      if (index == notify::kCanceled) co_return;
      continue;
    }
    for (auto& item : batch) {
      if (rate > 0) {
        // Pace: each packet moves the next send time on by its share of a second.
        auto now = Clock::now();
        if (next > now) {
          auto pause = notify::Waker::Make();
          ended_->Subscribe(pause, 1);
          auto timer = AfterFuncAt(next, [pause] { pause->Wake(0); });
          int index = co_await pause->Wait();
          ended_->Unsubscribe(pause.get());
          timer.Stop();
          // 0 is the timer; the end signal or a cancellation gives another index and abandons the
          // rest of the batch.
          if (index != 0) co_return;
        } else {
          // After an idle spell the schedule restarts from now, so unused time does not build up
          // into a burst.
          next = now;
        }
        // 1500 bytes at 150000 bytes per second move the next send time on by 10 ms.
        next += std::chrono::duration_cast<Duration>(std::chrono::duration<double>(double(item.packet.Len()) / rate));
      }
      auto r = co_await socket_->WriteTo(item.packet.Bytes(), item.to);
      if (!r && on_error(std::move(r.error()))) co_return;
    }
  }
}

}  // namespace zelk::kcp
