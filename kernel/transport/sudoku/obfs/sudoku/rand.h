// The per-connection xorshift64* generator behind the codec's local choices (padding, clue set,
// clue order). No peer reproduces its output; each connection side owns one and uses it under
// its write path only.
#pragma once

#include <cstdint>

namespace zelk::sudoku {

class SudokuRand {
 public:
  // A generator seeded from the system's random source (the clock when that fails).
  static SudokuRand Seeded();
  explicit SudokuRand(uint64_t seed);

  uint64_t Uint64() {
    have_cached_ = false;
    return Step();
  }
  uint32_t Uint32() {
    if (have_cached_) {
      have_cached_ = false;
      return cached_;
    }
    uint64_t v = Step();
    cached_ = uint32_t(v);
    have_cached_ = true;
    return uint32_t(v >> 32);
  }
  // Uniform in [0, n); 0 without a step when n < 2.
  int Intn(int n) {
    if (n < 2) return 0;
    return int((uint64_t(uint32_t(n)) * Uint32()) >> 32);
  }
  uint64_t State() const { return state_; }

 private:
  uint64_t Step() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1DULL;
  }
  uint64_t state_;
  uint32_t cached_ = 0;
  bool have_cached_ = false;
};

}  // namespace zelk::sudoku
