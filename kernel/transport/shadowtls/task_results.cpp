/*
 * Hands out the outcomes of spawned tasks one by one in the order they finish. Push queues under
 * mu_ and wakes outside it.
 */
#include "kernel/transport/shadowtls/task_results.h"

#include <boost/asio/co_spawn.hpp>

namespace zelk::shadowtls {

void TaskResults::Start(const boost::asio::any_io_executor& ex, int task, netio::Task<Result<Bytes>> work) {
  boost::asio::co_spawn(ex, std::move(work), [self = shared_from_this(), task](std::exception_ptr e, Result<Bytes> r) {
    // A thrown exception becomes an ordinary failure, so each started task yields exactly one
    // outcome.
    if (e) r = Fail(ErrorFromException(e));
    self->Push({task, std::move(r)});
  });
}

void TaskResults::Push(Outcome outcome) {
  std::shared_ptr<notify::Waker> waiter;
  {
    std::lock_guard lock(mu_);
    done_.push_back(std::move(outcome));
    waiter = std::move(waiter_);
  }
  if (waiter) waiter->Wake(0);
}

netio::Task<TaskResults::Outcome> TaskResults::Next() {
  for (;;) {
    std::shared_ptr<notify::Waker> waiter;
    {
      std::lock_guard lock(mu_);
      if (!done_.empty()) {
        Outcome out = std::move(done_.front());
        done_.pop_front();
        co_return out;
      }
      // Registered under the lock that found the queue empty, so no Push slips between. The single
      // slot allows one waiting Next.
      waiter = notify::Waker::Make();
      waiter_ = waiter;
    }
    if (co_await waiter->Wait() == notify::kCanceled) co_return Outcome{-1, Fail(ErrCanceled())};
  }
}

}  // namespace zelk::shadowtls
