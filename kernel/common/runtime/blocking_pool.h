// The threads that run blocking work (system resolver, file reads, running programs) for the
// I/O threads. A thread starts only when work finds every started one busy, up to the bound,
// and leaves after it has been idle for a while: a core that blocks on nothing holds no thread,
// stack or allocator arena for it. Work runs in the order it was posted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zelk {

class BlockingThreadPool {
 public:
  using Work = std::move_only_function<void()>;

  // At most max_threads run work at once; a thread idle for idle_exit leaves.
  BlockingThreadPool(unsigned max_threads, std::chrono::milliseconds idle_exit);
  // Work not yet started is dropped; running work is waited for.
  ~BlockingThreadPool();
  BlockingThreadPool(const BlockingThreadPool&) = delete;
  BlockingThreadPool& operator=(const BlockingThreadPool&) = delete;

  // Queues fn and wakes an idle thread, or starts one when none is idle and the bound allows.
  // fn must not throw. Never blocks on other work.
  void Post(Work fn);

  unsigned MaxThreads() const { return max_threads_; }
  // The threads started and not yet left, busy or idle.
  size_t Threads() const;

 private:
  void Serve();

  const unsigned max_threads_;
  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Work> queue_;
  std::unordered_map<std::thread::id, std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace zelk
