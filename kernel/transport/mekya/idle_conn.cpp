/*
 * Wraps a connection and closes it after a spell without completed reads or writes. Read and Write
 * only store a time stamp and leave the timer alone; when it fires, Check compares that stamp with
 * the limit and closes or arms again.
 */
#include "kernel/transport/mekya/idle_conn.h"

namespace zelk::mekya {

std::shared_ptr<idleConn> idleConn::New(netio::ConnPtr conn, Duration limit) {
  std::shared_ptr<idleConn> c(new idleConn(std::move(conn), limit));
  c->Arm(Clock::now() + limit);
  return c;
}

idleConn::~idleConn() {
  std::lock_guard lock(mu_);
  timer_.Stop();
}

void idleConn::Arm(TimePoint at) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // A weak pointer, so that a pending timer does not keep the connection alive.
  std::weak_ptr<idleConn> weak = std::static_pointer_cast<idleConn>(shared_from_this());
  timer_ = AfterFuncAt(at, [weak] {
    if (auto self = weak.lock()) self->Check();
  });
}

void idleConn::Check() {
  const TimePoint last{Duration(last_.load(std::memory_order_relaxed))};
  if (Clock::now() - last >= limit_) {
    (void)Close();
    return;
  }
  // With a limit of 240 s and the last activity at 100 s, the check at 240 s finds 140 s of
  // idleness and arms for 340 s.
  Arm(last + limit_);
}

netio::Task<Result<size_t>> idleConn::Read(std::span<std::byte> p) {
  auto n = co_await conn_->Read(p);
  Touch();
  co_return n;
}

netio::Task<Result<size_t>> idleConn::Write(std::span<const std::byte> p) {
  auto n = co_await conn_->Write(p);
  Touch();
  co_return n;
}

Result<void> idleConn::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    timer_.Stop();
  }
  return conn_->Close();
}

}  // namespace zelk::mekya
