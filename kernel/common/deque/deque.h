// A double-ended queue on a ring buffer whose capacity is 0 or a power of two, so every index
// is a mask. It doubles when full and halves once three quarters stand empty (never below the
// base capacity). A vacated slot is reset at once, so the deque keeps no hold on an item it
// gave up. Not safe for concurrent use: the owner serialises access.
//
// Breaking a precondition (popping an empty deque, an index out of range) is a programming
// error and throws std::logic_error (std::out_of_range for indices) with the message below.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zelk::deque {

inline constexpr int64_t kMinCapacity = 8;

template <class T>
class Deque {
 public:
  Deque() = default;

  int64_t Len() const { return count_; }
  int64_t Cap() const { return static_cast<int64_t>(buf_.size()); }

  void PushBack(T item) {
    growIfFull();
    buf_[tail_] = std::move(item);
    tail_ = next(tail_);
    ++count_;
  }

  void PushFront(T item) {
    growIfFull();
    head_ = prev(head_);
    buf_[head_] = std::move(item);
    ++count_;
  }

  T PopFront() {
    if (count_ <= 0) throw std::logic_error("deque: PopFront() called on empty queue");
    T out = std::exchange(buf_[head_], T{});
    head_ = next(head_);
    --count_;
    shrinkIfExcess();
    return out;
  }

  T PopBack() {
    if (count_ <= 0) throw std::logic_error("deque: PopBack() called on empty queue");
    tail_ = prev(tail_);
    T out = std::exchange(buf_[tail_], T{});
    --count_;
    shrinkIfExcess();
    return out;
  }

  const T& Front() const {
    if (count_ <= 0) throw std::logic_error("deque: Front() called when empty");
    return buf_[head_];
  }

  const T& Back() const {
    if (count_ <= 0) throw std::logic_error("deque: Back() called when empty");
    return buf_[prev(tail_)];
  }

  const T& At(int64_t i) const {
    checkIndex(i);
    return buf_[slot(i)];
  }

  void Set(int64_t i, T item) {
    checkIndex(i);
    buf_[slot(i)] = std::move(item);
  }

  void Swap(int64_t i, int64_t j) {
    checkIndex(i);
    checkIndex(j);
    if (i != j) std::swap(buf_[slot(i)], buf_[slot(j)]);
  }

  // The item becomes item `at`; at <= 0 pushes at the front, at >= Len at the back. At most
  // half of the items move.
  void Insert(int64_t at, T item) {
    if (at <= 0) return PushFront(std::move(item));
    if (at >= count_) return PushBack(std::move(item));
    const int64_t before = count_;
    if (2 * at < before) {
      PushFront(std::move(item));
      for (int64_t i = 0; i < at; ++i) Swap(i, i + 1);
    } else {
      PushBack(std::move(item));
      for (int64_t i = before; i > at; --i) Swap(i, i - 1);
    }
  }

  T Remove(int64_t at) {
    checkIndex(at);
    if (2 * at < count_) {
      for (int64_t i = at; i > 0; --i) Swap(i, i - 1);
      return PopFront();
    }
    for (int64_t i = at; i < count_ - 1; ++i) Swap(i, i + 1);
    return PopBack();
  }

  // Position of the first item, from the front, for which pred is true; -1 when none.
  template <class Pred>
  int64_t Index(Pred&& pred) const {
    for (int64_t i = 0; i < count_; ++i) {
      if (pred(buf_[slot(i)])) return i;
    }
    return -1;
  }

  // Position (from the front) of the first item, searching from the back; -1 when none.
  template <class Pred>
  int64_t RIndex(Pred&& pred) const {
    for (int64_t i = count_ - 1; i >= 0; --i) {
      if (pred(buf_[slot(i)])) return i;
    }
    return -1;
  }

  // n > 0 moves front items to the back, n < 0 back items to the front.
  void Rotate(int64_t n) {
    if (count_ <= 1) return;
    n %= count_;
    if (n == 0) return;
    const int64_t mask = Cap() - 1;
    if (count_ == Cap()) {
      head_ = (head_ + n) & mask;
      tail_ = head_;
      return;
    }
    for (; n > 0; --n) {
      buf_[tail_] = std::exchange(buf_[head_], T{});
      head_ = next(head_);
      tail_ = next(tail_);
    }
    for (; n < 0; ++n) {
      head_ = prev(head_);
      tail_ = prev(tail_);
      buf_[head_] = std::exchange(buf_[tail_], T{});
    }
  }

  // Removes every item and keeps the buffer.
  void Clear() {
    for (int64_t i = 0; i < count_; ++i) buf_[slot(i)] = T{};
    head_ = tail_ = count_ = 0;
  }

  // Makes room for n more items without growing.
  void Grow(int64_t n) {
    if (n < 0) throw std::logic_error("deque.Grow: negative count");
    if (Cap() - count_ >= n) return;
    int64_t c = Cap() > 0 ? Cap() : kMinCapacity;
    while (c < count_ + n) c <<= 1;
    if (count_ == 0) {
      buf_.assign(static_cast<size_t>(c), T{});
      head_ = tail_ = 0;
    } else {
      resize(c);
    }
  }

  // The deque never shrinks below the least power of two >= max(8, n).
  void SetBaseCap(int64_t n) {
    int64_t c = kMinCapacity;
    while (c < n) c <<= 1;
    min_cap_ = c;
  }

  void CopyInSlice(std::span<const T> items) {
    const auto n = static_cast<int64_t>(items.size());
    if (Cap() < n) {
      int64_t c;
      if (buf_.empty()) {
        min_cap_ = kMinCapacity;
        c = kMinCapacity;
      } else {
        c = Cap();
      }
      while (c < n) c <<= 1;
      buf_.assign(static_cast<size_t>(c), T{});
    } else if (Cap() > n) {
      Clear();
    }
    for (int64_t i = 0; i < n; ++i) buf_[i] = items[i];
    head_ = 0;
    count_ = n;
    tail_ = Cap() > 0 ? n % Cap() : 0;
  }

  // Copies items from the front into dst until it is full or the deque is exhausted.
  int64_t CopyOutSlice(std::span<T> dst) const {
    const int64_t n = std::min<int64_t>(count_, static_cast<int64_t>(dst.size()));
    for (int64_t i = 0; i < n; ++i) dst[i] = buf_[slot(i)];
    return n;
  }

  std::vector<T> AppendToSlice(std::vector<T> list) const {
    list.reserve(list.size() + static_cast<size_t>(count_));
    for (int64_t i = 0; i < count_; ++i) list.push_back(buf_[slot(i)]);
    return list;
  }

  // Replaces the contents with the source's items, in order; returns their number.
  int64_t Copy(const Deque& src) {
    if (&src == this) return count_;  // clearing first would lose everything
    Clear();
    Grow(src.count_);
    for (int64_t i = 0; i < src.count_; ++i) buf_[i] = src.buf_[src.slot(i)];
    count_ = src.count_;
    head_ = 0;
    tail_ = Cap() > 0 ? count_ % Cap() : 0;
    return count_;
  }

  // yield(const T&) -> bool, front to back, until yield returns false. The consumer must not
  // change the deque.
  template <class Yield>
  void Iter(Yield&& yield) const {
    const int64_t head = head_, tail = tail_;
    for (int64_t i = 0; i < count_; ++i) {
      if (head_ != head || tail_ != tail) throw std::logic_error("deque: modified during iteration");
      if (!yield(buf_[slot(i)])) return;
    }
  }

  template <class Yield>
  void RIter(Yield&& yield) const {
    const int64_t head = head_, tail = tail_;
    for (int64_t i = count_ - 1; i >= 0; --i) {
      if (head_ != head || tail_ != tail) throw std::logic_error("deque: modified during iteration");
      if (!yield(buf_[slot(i)])) return;
    }
  }

  // yield(T) -> bool: pops from the front and hands each item over until the deque is empty
  // or yield returns false; shrinks once at the end.
  template <class Yield>
  void IterPopFront(Yield&& yield) {
    if (count_ == 0) return;
    while (count_ > 0) {
      T item = std::exchange(buf_[head_], T{});
      head_ = next(head_);
      --count_;
      if (!yield(std::move(item))) break;
    }
    shrinkAfterDrain();
  }

  template <class Yield>
  void IterPopBack(Yield&& yield) {
    if (count_ == 0) return;
    while (count_ > 0) {
      tail_ = prev(tail_);
      T item = std::exchange(buf_[tail_], T{});
      --count_;
      if (!yield(std::move(item))) break;
    }
    shrinkAfterDrain();
  }

 private:
  int64_t next(int64_t i) const { return (i + 1) & (Cap() - 1); }
  int64_t prev(int64_t i) const { return (i - 1) & (Cap() - 1); }
  int64_t slot(int64_t i) const { return (head_ + i) & (Cap() - 1); }

  void checkIndex(int64_t i) const {
    if (i < 0 || i >= count_) {
      throw std::out_of_range(fmt::format("deque: index out of range {} with length {}", i, count_));
    }
  }

  void growIfFull() {
    if (count_ != Cap()) return;
    if (buf_.empty()) {
      if (min_cap_ == 0) min_cap_ = kMinCapacity;
      buf_.assign(static_cast<size_t>(min_cap_), T{});
      head_ = tail_ = 0;
      return;
    }
    resize(Cap() << 1);
  }

  void shrinkIfExcess() {
    if (min_cap_ < Cap() && count_ * 4 == Cap()) resize(Cap() >> 1);
  }

  void shrinkAfterDrain() {
    if (Cap() <= min_cap_ || Cap() < 4 * count_) return;
    if (count_ == 0) {
      buf_.assign(static_cast<size_t>(min_cap_), T{});
      if (min_cap_ == 0) buf_.shrink_to_fit();
      head_ = tail_ = 0;
      return;
    }
    int64_t c = min_cap_ > 0 ? min_cap_ : kMinCapacity;
    while (c < count_) c <<= 1;
    resize(c);
  }

  // Moves the items, in order, to the start of a new buffer of c slots.
  void resize(int64_t c) {
    std::vector<T> fresh(static_cast<size_t>(c));
    for (int64_t i = 0; i < count_; ++i) fresh[i] = std::move(buf_[slot(i)]);
    buf_.swap(fresh);
    head_ = 0;
    tail_ = count_ % c;
  }

  std::vector<T> buf_;
  int64_t head_ = 0;
  int64_t tail_ = 0;
  int64_t count_ = 0;
  int64_t min_cap_ = 0;
};

}  // namespace zelk::deque
