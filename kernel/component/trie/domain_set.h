// DomainSet: a read-only, compact set of domain patterns (domain.h) for large rule sets that
// are only tested for membership. The keys are the patterns reversed (top-level label first)
// in a level-order (LOUDS) trie of three arrays: which nodes end a key, the tree shape (per
// node a 0 bit per child label, then a 1 bit) and the child labels, one byte each. Its binary
// form, which rule-set files embed, is those arrays as they are. Immutable once built, so any
// number of tasks share one without a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/api/rule.h"
#include "kernel/common/errors/error.h"
#include "kernel/component/trie/bitmap_index.h"
#include "kernel/component/trie/byte_io.h"

namespace zelk::trie {

class DomainSet final : public api::DomainMatcher {
 public:
  // Membership, case-insensitive. An ASCII name is walked in place; others are converted once.
  bool Has(std::string_view domain) const;
  bool MatchDomain(const std::string& host) const override { return Has(host); }

  // Every stored key in pattern form (example.com, +.example.com, *.example.com), in
  // ascending byte order of the stored (reversed) keys, until the visitor answers false.
  void Foreach(const std::function<bool(const std::string&)>& visit) const;
  // The same walk with the stored, reversed texts.
  void Keys(const std::function<bool(const std::string&)>& visit) const;

  // The binary form: version 1, then leaves, bitmap and labels, each with its big-endian
  // signed 64-bit count; the first write error is returned.
  Result<void> WriteBin(ByteSink& sink) const;

  // Bytes held by the set's arrays and indexes.
  size_t MemoryBytes() const;

 private:
  friend std::shared_ptr<const DomainSet> DomainSetFromReversedKeys(std::vector<std::string> keys);
  friend Result<std::shared_ptr<const DomainSet>> ReadDomainSetBin(ByteSource& source);

  bool Leaf(size_t node) const {
    return (node >> 6) < leaves_.size() && ((leaves_[node >> 6] >> (node & 63)) & 1) != 0;
  }
  bool Bit(size_t pos) const { return (pos >> 6) >= bitmap_.size() || ((bitmap_[pos >> 6] >> (pos & 63)) & 1) != 0; }
  // The node that the label at bitmap position pos leads to.
  size_t ChildOf(size_t pos) const { return pos + 1 - index_.Rank1(bitmap_, pos + 1); }
  // The bitmap position of the node's first label.
  size_t FirstPos(size_t node) const { return node == 0 ? 0 : index_.Select1(bitmap_, node - 1) + 1; }
  bool Walk(std::string_view reversed, bool ascii_in_place) const;
  bool KeysFrom(size_t node, std::string& prefix, const std::function<bool(const std::string&)>& visit) const;
  // Whether the arrays describe a tree whose lookups stay bounded.
  bool WellFormed() const;

  std::vector<uint64_t> leaves_;
  std::vector<uint64_t> bitmap_;
  std::vector<uint8_t> labels_;
  BitmapIndex index_;
};
using DomainSetPtr = std::shared_ptr<const DomainSet>;

// Membership in a set that may be absent (an absent set has no members).
inline bool Has(const DomainSetPtr& set, std::string_view domain) { return set != nullptr && set->Has(domain); }

// A set of the given reversed keys (duplicates allowed); nullptr for no keys.
DomainSetPtr DomainSetFromReversedKeys(std::vector<std::string> keys);

// Reads the binary form, leaving the source just after it. "version is invalid" for a version
// other than 1, "length is invalid" for a count that is not positive, "domain set is malformed"
// for arrays that do not describe a tree; a short source gives its read error.
Result<DomainSetPtr> ReadDomainSetBin(ByteSource& source);

// The text with its code points in reverse order.
std::string ReverseDomain(std::string_view text);

// Collects patterns and builds a set from them; belongs to one task.
class DomainSetBuilder {
 public:
  // A pattern that does not validate is refused with its error and nothing is added.
  Result<void> Insert(std::string_view pattern);
  bool IsEmpty() const { return keys_.empty(); }
  void Reset() { keys_.clear(); }
  // The set of everything inserted, leaving the builder empty; nullptr when it was empty.
  DomainSetPtr Build();

 private:
  std::vector<std::string> keys_;
};

}  // namespace zelk::trie
