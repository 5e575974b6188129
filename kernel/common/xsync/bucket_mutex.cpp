#include "kernel/common/xsync/bucket_mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zelk::xsync {

namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

uint32_t* Word(std::atomic<uint32_t>& a) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return reinterpret_cast<uint32_t*>(&a);
}

}  // namespace

void BucketMutex::LockSlow() {
  // Critical sections are a few dozen instructions, so a short spin usually wins.
  for (int i = 0; i < 100; ++i) {
    uint32_t c = state_.load(std::memory_order_relaxed);
    if (c == kUnlocked &&
        state_.compare_exchange_weak(c, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
    if (c == kContended) break;
    CpuRelax();
  }
  // From here on the lock is taken in the contended state, so the eventual unlock wakes the
  // next sleeper.
  while (state_.exchange(kContended, std::memory_order_acquire) != kUnlocked) {
    syscall(SYS_futex, Word(state_), FUTEX_WAIT_PRIVATE, kContended, nullptr, nullptr, 0);
  }
}

void BucketMutex::Wake() { syscall(SYS_futex, Word(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

}  // namespace zelk::xsync
