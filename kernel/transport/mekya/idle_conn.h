// A served HTTP connection that is closed once nothing has been read from or written to it
// for a while, so that a client that stops talking does not hold it forever.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "kernel/common/net/wrapped.h"
#include "kernel/common/runtime/timer.h"

namespace zelk::mekya {

class idleConn final : public net::WrappedConn {
 public:
  static std::shared_ptr<idleConn> New(netio::ConnPtr conn, Duration limit);
  ~idleConn() override;

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  Result<void> Close() override;

 private:
  idleConn(netio::ConnPtr conn, Duration limit) : WrappedConn(std::move(conn)), limit_(limit) {}
  void Touch() { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  // Closes the connection when it has been idle for the limit, else looks again when it would be.
  void Check();
  void Arm(TimePoint at);

  const Duration limit_;
  std::atomic<Duration::rep> last_{Clock::now().time_since_epoch().count()};
  std::mutex mu_;
  TimerHandle timer_;
  bool closed_ = false;
};

}  // namespace zelk::mekya
