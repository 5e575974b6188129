// A bounded queue for many producers and one consumer in which a producer never waits: a push
// into a full (or closed) ring fails at once and the caller decides what the loss means. Slots
// carry sequence numbers, so a push is one compare-and-swap on the tail and no lock; only the
// consumer sleeps, and a producer pays for a wake-up only when it finds the consumer asleep.
//
// A consumer of a steady trickle (a log line a connection) would sleep and be woken for every
// item. With a gather interval (its tick) it naps that long each time it finds the ring empty,
// and sleeps for a wake-up only when a nap brought nothing: a trickle then costs one nap per
// tick and no wake-up at all, whatever its rate. A napping consumer is woken early only when a
// quarter of the ring has filled (a burst must not overrun it) or by Kick.
//
// A new ring's cells are all zero bytes (each keeps its sequence number less its index, and its
// item is built in place by the push): they come from calloc untouched, so only the pages the
// ring has reached are resident (the console's ring of 4,096 lines is 224 KiB).
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

namespace zelk::observable {

template <class T>
class Ring {
 public:
  // The capacity is rounded up to a power of two. A push can wait up to `gather` to be taken;
  // the ring must hold what producers push in that time.
  explicit Ring(size_t capacity, std::chrono::microseconds gather = {})
      : mask_(std::bit_ceil(capacity < 2 ? size_t{2} : capacity) - 1),
        gather_(gather),
        cells_(static_cast<Cell*>(std::calloc(mask_ + 1, sizeof(Cell)))) {
    if (cells_ == nullptr) throw std::bad_alloc();
  }
  ~Ring() {
    for (size_t pos = head_, end = tail_.load(std::memory_order_acquire); pos != end; ++pos) {
      if (LoadSeq(pos, std::memory_order_acquire) == pos + 1) ValueAt(pos)->~T();
    }
    std::free(cells_);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Never waits. False (and the item is gone) when the ring is full or closed.
  bool TryPush(T item) {
    if (closed_.load(std::memory_order_relaxed)) return false;
    size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      const size_t seq = LoadSeq(pos, std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(seq - pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return false;  // the consumer has not freed this slot yet: full
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
    ::new (static_cast<void*>(cells_[pos & mask_].value)) T(std::move(item));
    // Sequentially consistent with the consumer's announcement that it sleeps: either it sees
    // this item when it looks again, or this producer sees it asleep and wakes it.
    StoreSeq(pos, pos + 1, std::memory_order_seq_cst);
    // Of several producers that find it asleep, one wakes it; a napping one only once the
    // items reach its wake-up position.
    if (sleeping_.load(std::memory_order_seq_cst)) {
      if (sleeping_.exchange(false)) {
        wakes_.fetch_add(1, std::memory_order_relaxed);
        Wake();
      }
    } else if (napping_.load(std::memory_order_seq_cst) && pos + 1 >= wake_pos_.load(std::memory_order_relaxed) &&
               napping_.exchange(false)) {
      wakes_.fetch_add(1, std::memory_order_relaxed);
      Wake();
    }
    return true;
  }

  // Ends a nap of the consumer now (a flush that must not wait for the tick).
  void Kick() {
    kicked_.store(true, std::memory_order_seq_cst);
    if (napping_.exchange(false)) Wake();
  }

  // Consumer side: the next item, if one is ready.
  std::optional<T> TryPop() {
    if (LoadSeq(head_, std::memory_order_seq_cst) != head_ + 1) return std::nullopt;
    T* value = ValueAt(head_);
    std::optional<T> item(std::move(*value));
    value->~T();
    StoreSeq(head_, head_ + mask_ + 1, std::memory_order_release);
    ++head_;
    return item;
  }

  // Consumer side: waits for the next item; nullopt once the ring is closed and drained.
  std::optional<T> Pop() { return PopUntil(std::nullopt); }

  // Consumer side: nullopt when nothing came within the timeout or the ring has ended.
  template <class Rep, class Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
    return PopUntil(std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

  // Later pushes fail; the consumer still drains what is queued.
  void Close() {
    closed_.store(true, std::memory_order_seq_cst);
    napping_.store(false, std::memory_order_seq_cst);
    Wake();
  }

  // True once closed and drained (consumer side).
  bool Ended() {
    return closed_.load(std::memory_order_seq_cst) && LoadSeq(head_, std::memory_order_seq_cst) != head_ + 1 &&
           tail_.load(std::memory_order_seq_cst) == head_;
  }

  size_t Capacity() const { return mask_ + 1; }
  // Whether the consumer is in a nap (for tests).
  bool Napping() const { return napping_.load(std::memory_order_seq_cst); }
  // How often a producer found the consumer asleep and woke it.
  uint64_t Wakes() const { return wakes_.load(std::memory_order_relaxed); }

 private:
  // Plain bytes, so that zeroed memory is a ring of empty cells.
  struct Cell {
    size_t seq;  // the sequence number less the cell's index
    alignas(T) std::byte value[sizeof(T)];
  };
  static_assert(alignof(Cell) <= alignof(std::max_align_t), "calloc aligns cells no further");

  // The sequence number of the cell of position `pos`.
  size_t LoadSeq(size_t pos, std::memory_order order) const {
    const size_t i = pos & mask_;
    return std::atomic_ref<size_t>(cells_[i].seq).load(order) + i;
  }
  void StoreSeq(size_t pos, size_t seq, std::memory_order order) {
    const size_t i = pos & mask_;
    std::atomic_ref<size_t>(cells_[i].seq).store(seq - i, order);
  }
  // The item of a cell whose push has completed.
  T* ValueAt(size_t pos) { return std::launder(reinterpret_cast<T*>(cells_[pos & mask_].value)); }

  std::optional<T> PopUntil(std::optional<std::chrono::steady_clock::time_point> deadline) {
    bool napped = false;
    for (;;) {
      if (auto item = TryPop()) return item;
      if (Ended()) return std::nullopt;
      // No spinning: every yield is a system call, paid again for every item of a trickle.
      if (gather_.count() > 0 && !napped) {
        napped = true;
        auto until =
            std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(gather_);
        if (deadline) until = std::min(until, *deadline);
        if (until > std::chrono::steady_clock::now()) {
          Nap(until);
          continue;
        }
      }
      std::unique_lock lock(mu_);
      sleeping_.store(true, std::memory_order_seq_cst);
      if (auto item = TryPop()) {
        sleeping_.store(false, std::memory_order_relaxed);
        return item;
      }
      if (Ended()) {
        sleeping_.store(false, std::memory_order_relaxed);
        return std::nullopt;
      }
      if (deadline) {
        const bool timed_out = wake_.wait_until(lock, *deadline) == std::cv_status::timeout;
        sleeping_.store(false, std::memory_order_relaxed);
        kicked_.store(false, std::memory_order_seq_cst);  // what came before it is taken now
        if (timed_out) return TryPop();
      } else {
        wake_.wait(lock);
        sleeping_.store(false, std::memory_order_relaxed);
        kicked_.store(false, std::memory_order_seq_cst);
      }
      // Woken for a push: the next empty ring is napped through again.
      napped = false;
    }
  }

  // Waits until `until`, a quarter of the ring filled, a kick or the close.
  void Nap(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu_);
    const size_t last = head_ + wake_fill_ - 1;  // the item whose push ends the nap
    wake_pos_.store(last + 1, std::memory_order_relaxed);
    napping_.store(true, std::memory_order_seq_cst);
    // Sequentially consistent with the producers: either the one that pushes that item sees
    // the nap, or the nap sees the item.
    if (kicked_.exchange(false) || LoadSeq(last, std::memory_order_seq_cst) == last + 1 ||
        closed_.load(std::memory_order_seq_cst)) {
      napping_.store(false, std::memory_order_relaxed);
      return;
    }
    wake_.wait_until(lock, until, [&] { return !napping_.load(std::memory_order_relaxed); });
    napping_.store(false, std::memory_order_relaxed);
    // The kick that ended this nap is spent: the consumer takes what came before it now. Left
    // set, it would cut the next nap short and leave the consumer asleep, to be woken for the
    // next item of a trickle.
    kicked_.store(false, std::memory_order_seq_cst);
  }

  void Wake() {
    { std::lock_guard lock(mu_); }  // the consumer is either not yet asleep or inside wait
    wake_.notify_one();
  }

  const size_t mask_;
  const std::chrono::microseconds gather_;
  const size_t wake_fill_ = std::max<size_t>(1, (mask_ + 1) / 4);
  Cell* const cells_;
  alignas(64) std::atomic<size_t> tail_{0};
  alignas(64) size_t head_ = 0;  // the consumer's own
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> napping_{false};
  std::atomic<bool> kicked_{false};  // a kick since the consumer last woke: its next nap is skipped
  std::atomic<size_t> wake_pos_{0};  // while napping: the push position that ends the nap
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> wakes_{0};
  std::mutex mu_;
  std::condition_variable wake_;
};

}  // namespace zelk::observable
