// A list of at most a fixed number of items that drops its oldest ones. append gives a new
// value that shares the items (no copy) but compares unequal, so the state store tells its
// listeners; list() gives a snapshot made once per change. Dropping is amortised: the dropped
// items stay in front of the live ones until they are as many as the bound, then go at once,
// so a full list takes a new item without moving the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace zelk::ui {

// Removes items from the front until the list has at most max items; 0 means no limit.
template <class T>
void truncate(std::vector<T>& list, size_t max) {
  if (max != 0 && list.size() > max) list.erase(list.begin(), list.begin() + (list.size() - max));
}

template <class T>
class FixedList {
 public:
  using Items = std::vector<T>;

  explicit FixedList(size_t maxLength, Items list = {}) : max_(maxLength), shared_(std::make_shared<Shared>()) {
    shared_->items = std::move(list);
    truncate(shared_->items, max_);
  }

  void add(T item) {
    Shared& s = *shared_;
    s.items.push_back(std::move(item));
    if (max_ != 0 && s.items.size() - s.head > max_) {
      ++s.head;
      if (s.head >= max_) {
        s.items.erase(s.items.begin(), s.items.begin() + static_cast<std::ptrdiff_t>(s.head));
        s.head = 0;
      }
    }
    ++s.changes;
  }
  // add, then a value over the same items with the next version.
  FixedList append(T item) {
    add(std::move(item));
    FixedList next(*this);
    next.version_ = version_ + 1;
    return next;
  }
  void clear() {
    shared_->items.clear();
    shared_->head = 0;
    ++shared_->changes;
  }
  // A value of its own: a copy of the items, version 0.
  FixedList copyWith() const { return FixedList(max_, Items(live(), shared_->items.cend())); }

  // The items as they are now; the copy is made at the first read after a change.
  std::shared_ptr<const Items> list() const {
    if (!snapshot_ || snapshot_changes_ != shared_->changes) {
      snapshot_ = std::make_shared<const Items>(live(), shared_->items.cend());
      snapshot_changes_ = shared_->changes;
    }
    return snapshot_;
  }

  const T& operator[](size_t i) const { return shared_->items[shared_->head + i]; }
  size_t size() const { return shared_->items.size() - shared_->head; }
  bool empty() const { return size() == 0; }
  size_t maxLength() const { return max_; }
  size_t version() const { return version_; }

  // Equal exactly when both share the same items and have the same version.
  bool operator==(const FixedList& o) const { return shared_ == o.shared_ && version_ == o.version_; }

 private:
  // The items, shared by the values that append makes, with a count of their changes that
  // tells each value's snapshot when it is stale.
  struct Shared {
    Items items;
    size_t head = 0;  // items before it are dropped
    uint64_t changes = 0;
  };

  typename Items::const_iterator live() const {
    return shared_->items.cbegin() + static_cast<std::ptrdiff_t>(shared_->head);
  }

  size_t max_;
  std::shared_ptr<Shared> shared_;
  size_t version_ = 0;
  mutable std::shared_ptr<const Items> snapshot_;
  mutable uint64_t snapshot_changes_ = 0;
};

// What the logs view shows while it does not follow the end: the items that the bounded list
// dropped since the previous view stay in front of the new ones (found by identity), at most
// 10000 items, oldest kept.
template <class T>
std::vector<std::shared_ptr<const T>> retainTrimmedHead(const std::vector<std::shared_ptr<const T>>& previous,
                                                        const std::vector<std::shared_ptr<const T>>& next) {
  constexpr size_t kMax = 10000;
  if (previous.empty() || next.empty()) return next;
  size_t p = 0;
  while (p < previous.size() && previous[p] != next.front()) ++p;
  if (p == 0) return next;
  std::vector<std::shared_ptr<const T>> out(previous.begin(), previous.begin() + p);
  out.insert(out.end(), next.begin(), next.end());
  if (out.size() > kMax) out.resize(kMax);
  return out;
}

}  // namespace zelk::ui
