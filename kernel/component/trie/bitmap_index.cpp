/*
 * Fills both tables in one pass over the words and uses them together to find a 1 bit by its
 * number. The index keeps no view of the words, so later calls must pass the same, unchanged
 * bitmap.
 */
#include "kernel/component/trie/bitmap_index.h"

namespace zelk::trie {

BitmapIndex::BitmapIndex(std::span<const uint64_t> words) {
  ranks_.resize(words.size() + 1);
  int32_t ones = 0;
  for (size_t w = 0; w < words.size(); ++w) {
    ranks_[w] = ones;
    uint64_t word = words[w];
    while (word != 0) {
      if ((ones & 31) == 0) {
        selects_.push_back(static_cast<int32_t>(w * 64 + std::countr_zero(word)));
      }
      ++ones;
      word &= word - 1;
    }
  }
  ranks_[words.size()] = ones;
}

size_t BitmapIndex::Select1(std::span<const uint64_t> words, size_t i) const {
  const size_t size = words.size() * 64;
  if (i >= Ones()) return size;
  const size_t sample = static_cast<size_t>(selects_[i >> 5]);
  if ((i & 31) == 0) return sample;
  size_t w = sample >> 6;
  // Ones to pass from the start of word w: for the word 0b1011 and i = 2, two 1 bits are cleared
  // and the answer is position 3.
  size_t left = i - static_cast<size_t>(ranks_[w]);
  while (static_cast<size_t>(ranks_[w + 1] - ranks_[w]) <= left) {
    left -= static_cast<size_t>(ranks_[w + 1] - ranks_[w]);
    ++w;
  }
  uint64_t word = words[w];
  // Skip whole bytes, then single bits.
  for (int shift = 0;; shift += 8) {
    // This word holds more than `left` ones, so the loop returns before shift reaches 64.
    const size_t in_byte = std::popcount((word >> shift) & 0xFF);
    if (in_byte > left) {
      uint64_t b = (word >> shift) & 0xFF;
      for (; left > 0; --left) b &= b - 1;
      return w * 64 + shift + std::countr_zero(b);
    }
    left -= in_byte;
  }
}

}  // namespace zelk::trie
