// Key hashing for Map. Keys of the plain integer types take a two-multiplication mix of their
// value; every other key the seeded hash of its value (maphash::Comparable), so that
// collisions chosen from outside (a flood of flow keys) do not survive a change of seed.
#pragma once

#include <concepts>
#include <cstdint>

#include "kernel/common/maphash/maphash.h"

namespace zelk::xsync {

namespace hashdetail {

inline uint64_t Fold(uint64_t a, uint64_t b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

}  // namespace hashdetail

// x = v ^ seed, then two folded 128-bit products with odd constants.
inline uint64_t HashUint64(uint64_t v, uint64_t seed) {
  uint64_t x = v ^ seed;
  x = hashdetail::Fold(x, 0x2D358DCCAA6C78A5ULL);
  return hashdetail::Fold(x, 0x8BB84B93962EACC9ULL);
}

// Keys that take the integer mix: exactly the plain integer types (bool is not one).
template <class K>
concept IntKey = std::integral<K> && !std::same_as<K, bool>;

template <class K>
uint64_t HashKey(uint64_t seed, const K& key) {
  if constexpr (IntKey<K>) {
    return HashUint64(static_cast<uint64_t>(key), seed);
  } else {
    return maphash::Comparable(seed, key);
  }
}

}  // namespace zelk::xsync
