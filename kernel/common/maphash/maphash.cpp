#include "kernel/common/maphash/maphash.h"

#include <random>

#include "kernel/common/utils/thread_engine.h"

namespace zelk::maphash {

Seed MakeSeed() {
  // One generator per thread, seeded from the system's entropy source.
  auto& rng = utils::ThreadEngine<std::mt19937_64>([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  });
  Seed s = 0;
  while (s == 0) s = rng();
  return s;
}

}  // namespace zelk::maphash
