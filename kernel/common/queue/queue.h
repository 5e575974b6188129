// A first-in first-out list that any number of tasks share: Put and Pop take the lock
// exclusively, Last, Copy and Len share it. Meant for short histories (a proxy keeps its last
// delay samples): Pop shifts the remaining items down.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace zelk::queue {

template <class T>
class Queue {
 public:
  explicit Queue(int64_t hint = 0) {
    if (hint > 0) items_.reserve(static_cast<size_t>(hint));
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends the items in order; takes no lock when none are given.
  template <class... Items>
  void Put(Items&&... items) {
    if constexpr (sizeof...(Items) > 0) {
      std::unique_lock lock(lock_);
      (items_.emplace_back(std::forward<Items>(items)), ...);
    }
  }

  // The first item, removed; T{} when the queue is empty.
  T Pop() {
    std::unique_lock lock(lock_);
    if (items_.empty()) return T{};
    T head = std::move(items_.front());
    items_.erase(items_.begin());
    return head;
  }

  // The last item; T{} when the queue is empty.
  T Last() const {
    std::shared_lock lock(lock_);
    if (items_.empty()) return T{};
    return items_.back();
  }

  // The items, front first.
  std::vector<T> Copy() const {
    std::shared_lock lock(lock_);
    return items_;
  }

  int64_t Len() const {
    std::shared_lock lock(lock_);
    return static_cast<int64_t>(items_.size());
  }

 private:
  std::vector<T> items_;
  mutable std::shared_mutex lock_;
};

template <class T>
Queue<T> New(int64_t hint) {
  return Queue<T>(hint);
}

}  // namespace zelk::queue
