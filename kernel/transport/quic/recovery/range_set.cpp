/*
 * Keeps values as a sorted map from start to end whose entries neither overlap nor touch, so a
 * contiguous run is one entry. Add, Remove and the lookups call upper_bound and step back to the
 * last range starting at or before a value.
 */
#include "kernel/transport/quic/recovery/range_set.h"

#include <algorithm>
#include <iterator>

namespace zelk::quic::recovery {

bool RangeSet::Add(uint64_t start, uint64_t end) {
  if (start >= end) return false;
  if (ContainsAll(start, end)) return false;
  // Merge with every range that overlaps or touches [start, end).
  auto it = ranges_.upper_bound(start);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    // The range before may end exactly at start: with [10, 20) held, adding [20, 30) begins there
    // and leaves [10, 30).
    if (prev->second >= start) it = prev;
  }
  while (it != ranges_.end() && it->first <= end) {
    start = std::min(start, it->first);
    end = std::max(end, it->second);
    it = ranges_.erase(it);
  }
  ranges_.emplace(start, end);
  return true;
}

void RangeSet::Remove(uint64_t start, uint64_t end) {
  if (start >= end) return;
  auto it = ranges_.upper_bound(start);
  if (it != ranges_.begin()) --it;
  while (it != ranges_.end() && it->first < end) {
    const uint64_t s = it->first, e = it->second;
    if (e <= start) {
      ++it;
      continue;
    }
    // Taking [15, 35) out of [10, 40) puts back [10, 15) and [35, 40).
    it = ranges_.erase(it);
    if (s < start) ranges_.emplace(s, start);
    if (e > end) {
      ranges_.emplace(end, e);
      break;
    }
  }
}

bool RangeSet::Contains(uint64_t v) const { return ContainsAll(v, v + 1); }

bool RangeSet::ContainsAll(uint64_t start, uint64_t end) const {
  auto it = ranges_.upper_bound(start);
  if (it == ranges_.begin()) return false;
  --it;
  return it->first <= start && it->second >= end;
}

uint64_t RangeSet::ContiguousEnd(uint64_t from) const {
  auto it = ranges_.upper_bound(from);
  if (it == ranges_.begin()) return from;
  --it;
  // The range found may end at or before `from`, and then no run starts there.
  return it->second > from ? it->second : from;
}

void RangeSet::KeepHighest(size_t n) {
  while (ranges_.size() > n) ranges_.erase(ranges_.begin());
}

}  // namespace zelk::quic::recovery
