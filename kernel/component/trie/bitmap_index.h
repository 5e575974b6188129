// Rank and select over a bitmap of 64-bit words (bit k is bit k % 64 of word k / 64), in
// constant time: a count of 1 bits before every word, and the position of every 32nd 1 bit.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zelk::trie {

class BitmapIndex {
 public:
  BitmapIndex() = default;
  explicit BitmapIndex(std::span<const uint64_t> words);

  // Number of 1 bits at positions [0, pos); pos may be up to the bitmap's size.
  size_t Rank1(std::span<const uint64_t> words, size_t pos) const {
    const size_t w = pos >> 6;
    const uint64_t mask = (uint64_t{1} << (pos & 63)) - 1;
    const uint64_t part = w < words.size() ? std::popcount(words[w] & mask) : 0;
    return static_cast<size_t>(ranks_[w]) + part;
  }

  // Position of the 1 bit number i (from 0), or the bitmap's size when there are fewer.
  size_t Select1(std::span<const uint64_t> words, size_t i) const;

  size_t Ones() const { return ranks_.empty() ? 0 : static_cast<size_t>(ranks_.back()); }
  size_t MemoryBytes() const { return (ranks_.capacity() + selects_.capacity()) * sizeof(int32_t); }

 private:
  std::vector<int32_t> ranks_;    // ones before word w, for w = 0 .. words
  std::vector<int32_t> selects_;  // positions of the ones number 0, 32, 64 ...
};

}  // namespace zelk::trie
