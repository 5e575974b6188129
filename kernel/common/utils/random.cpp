#include "kernel/common/utils/random.h"

#include <openssl/rand.h>

#include <cstdlib>

namespace zelk::utils {

void RandomBytes(void* p, size_t n) {
  if (n == 0) return;
  if (RAND_bytes(static_cast<unsigned char*>(p), static_cast<int>(n)) != 1) std::abort();
}

uint32_t RandomBelow(uint32_t n) {
  if (n == 0) return 0;
  // Drawing again above the last whole multiple of n keeps every value equally likely.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  uint32_t v;
  do {
    RandomBytes(&v, sizeof v);
  } while (v >= limit);
  return v % n;
}

}  // namespace zelk::utils
