/*
 * Seeds the generator from eight OpenSSL random bytes, or from the clock if that call fails.
 */
#include "kernel/transport/sudoku/obfs/sudoku/rand.h"

#include <chrono>

#include <openssl/rand.h>

#include "kernel/transport/sudoku/obfs/sudoku/labels.h"

namespace zelk::sudoku {

// Zero is a fixed point of the xorshift step: a zero state would produce only zeros.
SudokuRand::SudokuRand(uint64_t seed) : state_(seed == 0 ? kZeroSeedReplacement : seed) {}

SudokuRand SudokuRand::Seeded() {
  unsigned char b[8];
  uint64_t seed = 0;
  if (RAND_bytes(b, sizeof b) == 1) {
    for (unsigned char c : b) seed = (seed << 8) | c;
  } else {
    seed = uint64_t(std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1));
  }
  return SudokuRand(seed);
}

}  // namespace zelk::sudoku
