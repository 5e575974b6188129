// The packets of one device queue on their way from the thread that reads and rewrites them
// to the thread that writes them back: a fixed ring of slots whose buffers are reused, one
// producer and one consumer, in order. Writing a packet into the device runs the kernel's
// receive path for it (the socket it is for, the acknowledgements that go out) in the writing
// thread, so with the read on another thread the two halves of the work overlap.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "kernel/common/buf/buffer.h"
#include "kernel/tun/device.h"

namespace zelk::tun {

class PacketRing {
 public:
  struct Slot {
    buf::Buffer buffer;  // null after a datagram took it with it
    VnetHeader header;
    std::span<const std::byte> packet;  // what to write, inside buffer
  };

  explicit PacketRing(size_t slots) : slots_(slots) {}
  PacketRing(const PacketRing&) = delete;
  PacketRing& operator=(const PacketRing&) = delete;

  // Producer: the slot to fill next, waiting while every slot is taken; nullptr once stopped.
  Slot* Free() {
    const uint64_t t = tail_.load(std::memory_order_relaxed);
    if (!Await(producerWaits_, [&] { return t - head_.load() < slots_.size(); })) return nullptr;
    return &slots_[t % slots_.size()];
  }
  // Producer: the slot Free gave goes to the consumer.
  void Push() {
    tail_.fetch_add(1);
    Wake(consumerWaits_);
  }

  // Consumer: the next filled slot, waiting for one; nullptr once stopped.
  Slot* Next() {
    const uint64_t h = head_.load(std::memory_order_relaxed);
    if (!Await(consumerWaits_, [&] { return tail_.load() != h; })) return nullptr;
    return &slots_[h % slots_.size()];
  }
  // Consumer: the slot Next gave is free again.
  void Done() {
    head_.fetch_add(1);
    Wake(producerWaits_);
  }

  // Both sides return nullptr from now on, waking if they wait.
  void Stop() {
    std::lock_guard l(mu_);
    stopped_.store(true);
    cv_.notify_all();
  }

 private:
  // Returns at once while `ready` holds; otherwise sleeps until it does (true) or the ring
  // stops (false). The flag says a side sleeps, so that the other takes the lock only then;
  // both the flag and the counters are sequentially consistent, so one of the two always
  // sees the other's change.
  template <typename Ready>
  bool Await(std::atomic<bool>& waits, Ready ready) {
    if (ready()) return !stopped_.load(std::memory_order_relaxed);
    std::unique_lock l(mu_);
    waits.store(true);
    while (!ready() && !stopped_) cv_.wait(l);
    waits.store(false);
    return !stopped_;
  }
  void Wake(std::atomic<bool>& waits) {
    if (!waits.load()) return;
    std::lock_guard l(mu_);
    cv_.notify_all();
  }

  std::vector<Slot> slots_;
  // Slots taken by the consumer and slots filled by the producer.
  alignas(64) std::atomic<uint64_t> head_{0};
  alignas(64) std::atomic<uint64_t> tail_{0};
  alignas(64) std::atomic<bool> producerWaits_{false}, consumerWaits_{false};
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace zelk::tun
