#include "kernel/common/maphash/maphash.h"

#include <random>

namespace zelk::maphash {

Seed MakeSeed() {
  // One generator per thread, seeded from the system's entropy source.
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  Seed s = 0;
  while (s == 0) s = rng();
  return s;
}

}  // namespace zelk::maphash
