/*
 * Draws random numbers until one is nonzero, because a Seed is never 0.
 */
#include "kernel/common/maphash/maphash.h"

#include "kernel/common/utils/random.h"

namespace zelk::maphash {

Seed MakeSeed() {
  Seed s = 0;
  while (s == 0) s = utils::FastRandom();
  return s;
}

}  // namespace zelk::maphash
