// Uniform random choices of the camouflage settings (paths, hosts, header values). Not for
// anything secret.
#pragma once

#include <cstddef>
#include <random>

namespace zelk::vmess {

// A uniform index below n (n > 0).
inline size_t PickIndex(size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

template <class List>
const auto& PickOne(const List& list) {
  return list[PickIndex(list.size())];
}

}  // namespace zelk::vmess
