// Uniform random choices of the camouflage settings (paths, hosts, header values). Not for
// anything secret.
#pragma once

#include <cstddef>

#include "kernel/common/utils/random.h"

namespace zelk::transport::http {

// A uniform index below n (n > 0).
inline size_t PickIndex(size_t n) { return size_t(utils::FastRandomBelow(n)); }

template <class List>
const auto& PickOne(const List& list) {
  return list[PickIndex(list.size())];
}

}  // namespace zelk::transport::http
