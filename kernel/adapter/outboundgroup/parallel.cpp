/*
 * Fans a batch out into tasks that share one counter: each task lowers it when it ends, and the
 * last one opens the latch the caller waits on.
 */
#include "kernel/adapter/outboundgroup/parallel.h"

#include <atomic>
#include <memory>
#include <utility>

#include "kernel/common/singleflight/latch.h"

namespace zelk::adapter::outboundgroup {

namespace {

struct Batch {
  explicit Batch(size_t n) : left(n) {}
  std::atomic<size_t> left;
  singleflight::Latch done;
  void End() {
    // fetch_sub returns the old value, so only the task that takes left from 1 to 0 releases the
    // latch.
    if (left.fetch_sub(1) == 1) done.Release();
  }
};

boost::asio::awaitable<void> RunOne(std::shared_ptr<Batch> batch,
                                    std::function<boost::asio::awaitable<void>(size_t)> fn, size_t i) {
  // A task destroyed before it ended (its executor went away) still counts as ended.
  singleflight::FinishGuard ended([batch] { batch->End(); });
  try {
    co_await fn(i);
  } catch (...) {
  }
}

}  // namespace

boost::asio::awaitable<void> RunParallel(boost::asio::any_io_executor ex, size_t n,
                                         std::function<boost::asio::awaitable<void>(size_t)> fn) {
  // With no tasks nothing would ever release the latch, and the wait below would hang.
  if (n == 0) co_return;
  auto batch = std::make_shared<Batch>(n);
  for (size_t i = 0; i < n; ++i) singleflight::Spawn(ex, RunOne(batch, fn, i));
  co_await batch->done.AsyncWait();
}

}  // namespace zelk::adapter::outboundgroup
