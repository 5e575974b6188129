#include "kernel/common/runtime/blocking_pool.h"
#include "kernel/common/cpus/cpus.h"

#include <utility>

namespace zelk {

BlockingThreadPool::BlockingThreadPool(unsigned max_threads, std::chrono::milliseconds idle_exit)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_exit_(idle_exit) {}

BlockingThreadPool::~BlockingThreadPool() {
  std::vector<std::thread> running;
  decltype(queue_) dropped;  // destroyed unlocked: work may post from its destructor
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    for (auto& [id, t] : threads_) running.push_back(std::move(t));
    threads_.clear();
  }
  wake_.notify_all();
  for (auto& t : running) t.join();
}

size_t BlockingThreadPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void BlockingThreadPool::Post(Work fn) {
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(fn));
    // Idle threads already woken count against the queue: start one only for work that no
    // idle thread will take.
    if (queue_.size() > idle_ && threads_.size() < max_threads_) {
      try {
        std::thread t([this] {
          RunOnProcessCpus();
          Serve();
        });
        const auto id = t.get_id();
        threads_.emplace(id, std::move(t));
      } catch (...) {
        // The system gave no thread: the running ones take the work in turn; with none
        // running, the work is not kept and the caller hears why.
        if (threads_.empty()) {
          queue_.pop_back();
          throw;
        }
        notify = idle_ > 0;
      }
    } else {
      notify = idle_ > 0;
    }
  }
  if (notify) wake_.notify_one();
}

void BlockingThreadPool::Serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      const bool got = wake_.wait_for(lock, idle_exit_, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!got || stopping_) break;
    }
    Work fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;  // what the work holds goes before the next wait
    lock.lock();
  }
  // The destructor took the running threads' handles to join them. A thread that leaves idle
  // lets go of its own: nothing may ever join it (the process's pool lives to the exit), and
  // after the lock it touches nothing of the pool.
  if (auto it = threads_.find(std::this_thread::get_id()); it != threads_.end()) {
    it->second.detach();
    threads_.erase(it);
  }
}

}  // namespace zelk
