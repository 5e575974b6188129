// A 4-byte mutex for the bucket chains of Map: a bucket is one cache line and has only its last
// 8 bytes for a lock, which std::mutex (40 bytes) does not fit. Uncontended lock and unlock are
// one atomic instruction each; a contended lock spins briefly, then sleeps on a futex.
#pragma once

#include <atomic>
#include <cstdint>

namespace zelk::xsync {

class BucketMutex {
 public:
  constexpr BucketMutex() = default;
  BucketMutex(const BucketMutex&) = delete;
  BucketMutex& operator=(const BucketMutex&) = delete;

  void lock() {
    uint32_t c = kUnlocked;
    if (state_.compare_exchange_strong(c, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) [[likely]] {
      return;
    }
    LockSlow();
  }

  bool try_lock() {
    uint32_t c = kUnlocked;
    return state_.compare_exchange_strong(c, kLocked, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void unlock() {
    if (state_.exchange(kUnlocked, std::memory_order_release) == kContended) [[unlikely]] {
      Wake();
    }
  }

 private:
  static constexpr uint32_t kUnlocked = 0;
  static constexpr uint32_t kLocked = 1;     // held, nobody sleeping
  static constexpr uint32_t kContended = 2;  // held, sleepers may exist

  void LockSlow();
  void Wake();

  std::atomic<uint32_t> state_{kUnlocked};
};

static_assert(sizeof(BucketMutex) == 4);

}  // namespace zelk::xsync
