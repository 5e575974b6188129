// A set of disjoint half-open ranges [start, end) of unsigned integers, merged as they touch:
// received packet numbers (for ACK frames), acknowledged or lost stream offsets. The number of
// ranges a caller keeps is bounded by the caller (the oldest are dropped first).
#pragma once

#include <cstdint>
#include <map>

namespace zelk::quic::recovery {

class RangeSet {
 public:
  // Adds [start, end); returns whether any value was new.
  bool Add(uint64_t start, uint64_t end);
  // Removes [start, end).
  void Remove(uint64_t start, uint64_t end);
  bool Contains(uint64_t v) const;
  // Whether all of [start, end) is present.
  bool ContainsAll(uint64_t start, uint64_t end) const;
  bool Empty() const { return ranges_.empty(); }
  size_t Count() const { return ranges_.size(); }
  // Smallest value; the set must not be empty.
  uint64_t Min() const { return ranges_.begin()->first; }
  // One past the largest value; the set must not be empty.
  uint64_t End() const { return ranges_.rbegin()->second; }
  // The end of the range that starts at or covers `from` when it begins at from (the
  // contiguous run from `from`), else `from`.
  uint64_t ContiguousEnd(uint64_t from) const;
  // Drops the lowest ranges until at most n remain.
  void KeepHighest(size_t n);
  void Clear() { ranges_.clear(); }

  using Map = std::map<uint64_t, uint64_t>;  // start -> end
  const Map& Ranges() const { return ranges_; }

 private:
  Map ranges_;
};

}  // namespace zelk::quic::recovery
