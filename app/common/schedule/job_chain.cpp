/*
 * Chains jobs by having each await its predecessor's future; the tail is replaced at once, so call
 * order decides.
 */
#include "app/common/schedule/job_chain.h"

namespace zelk::ui {

Future<Result<void>> JobChain::Run(std::function<Task<Result<void>>()> job) {
  std::optional<Future<Unit>> previous = tail_;
  Completer<Unit> done;
  tail_ = done.future();
  // Captures nothing: the closure is gone when Run returns, while a coroutine's parameters live in
  // its frame.
  auto run = [](std::optional<Future<Unit>> previous, std::function<Task<Result<void>>()> job,
                Completer<Unit> done) -> Task<Result<void>> {
    if (previous) {
      try {
        co_await *previous;
      } catch (...) {
        // The job before failed; its caller heard of it.
      }
    }
    Result<void> r = co_await job();
    done.Complete(Unit{});
    co_return r;
  };
  return scope_.Start(run(std::move(previous), std::move(job), std::move(done)));
}

}  // namespace zelk::ui
