#include "kernel/common/utils/random.h"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <random>

#include "kernel/common/utils/thread_engine.h"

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

uint64_t FastRandom() {
  auto& gen = ThreadEngine<std::mt19937_64>([] {
    std::array<uint32_t, 8> seed;
    RandomBytes(seed.data(), sizeof seed);
    std::seed_seq seq(seed.begin(), seed.end());
    return std::mt19937_64(seq);
  });
  return gen();
}

uint64_t FastRandomBelow(uint64_t n) {
  if (n == 0) return 0;
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  uint64_t v;
  do {
    v = FastRandom();
  } while (v >= limit);
  return v % n;
}

double FastRandomUnit() { return static_cast<double>(FastRandom() >> 11) * 0x1.0p-53; }

}  // namespace zelk::utils
