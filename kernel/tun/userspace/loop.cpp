/*
 * Passes closures to the polling thread through a locked queue, with an eventfd as its wake-up.
 */
#include "kernel/tun/userspace/loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace zelk::tun::userspace {

Loop::Loop() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Loop::~Loop() {
  if (wake_ >= 0) ::close(wake_);
}

bool Loop::Post(std::function<void()> fn) {
  bool first;
  {
    std::lock_guard l(mu_);
    if (closed_) return false;
    first = queue_.empty();
    queue_.push_back(std::move(fn));
  }
  // One wake-up covers everything queued before the thread drains the queue.
  if (first) Wake();
  return true;
}

void Loop::Wake() {
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void Loop::Run() {
  // Cleared before the swap: afterwards, it could swallow the wake-up of a Post that came in
  // between.
  uint64_t n;
  (void)!::read(wake_, &n, sizeof n);
  std::vector<std::function<void()>> work;
  {
    std::lock_guard l(mu_);
    work.swap(queue_);
  }
  // Runs unlocked, so fn may Post; that work waits for the next Run.
  for (auto& fn : work) fn();
}

void Loop::Close() {
  // Declared before the lock, so the closures are destroyed after mu_ is released.
  std::vector<std::function<void()>> dropped;
  std::lock_guard l(mu_);
  closed_ = true;
  dropped.swap(queue_);
}

}  // namespace zelk::tun::userspace
