// The table shuffle's generator: additive lagged Fibonacci over 64-bit words, seeded through a
// Lehmer generator and XORed with its published additive table. Its exact output decides
// which grid stands for which byte, so both peers must run this very sequence.
#include <array>
#include <cstdint>

#include "kernel/transport/sudoku/obfs/sudoku/shuffle_additive_table.h"
#include "kernel/transport/sudoku/obfs/sudoku/table.h"

namespace zelk::sudoku {
namespace {

constexpr int kLen = 607;
constexpr int kTap = 273;
constexpr int64_t kModulus = 2147483647;  // 2^31 - 1
constexpr uint64_t kMask63 = (uint64_t(1) << 63) - 1;

int64_t Lehmer(int64_t x) { return (48271 * x) % kModulus; }

}  // namespace

const std::array<int64_t, 607>& ShuffleRand::Cooked() {
  static const std::array<int64_t, kLen> cooked = [] {
    std::array<int64_t, kLen> t{};
    for (int i = 0; i < kLen; ++i) t[i] = int64_t(kShuffleAdditiveTable[i]);
    return t;
  }();
  return cooked;
}

ShuffleRand::ShuffleRand(int64_t seed) {
  const auto& cooked = Cooked();
  int64_t r = seed % kModulus;
  if (r < 0) r += kModulus;
  if (r == 0) r = 89482311;
  int64_t x = r;
  for (int i = -20; i < kLen; ++i) {
    x = Lehmer(x);
    if (i >= 0) {
      uint64_t u = uint64_t(x) << 40;
      x = Lehmer(x);
      u ^= uint64_t(x) << 20;
      x = Lehmer(x);
      u ^= uint64_t(x);
      vec_[i] = u ^ uint64_t(cooked[i]);
    }
  }
  tap_ = 0;
  feed_ = kLen - kTap;
}

int64_t ShuffleRand::Int63() {
  if (--tap_ < 0) tap_ += kLen;
  if (--feed_ < 0) feed_ += kLen;
  uint64_t x = vec_[feed_] + vec_[tap_];
  vec_[feed_] = x;
  return int64_t(x & kMask63);
}

uint32_t ShuffleRand::Bounded(uint32_t n) {
  uint32_t v = Uint32();
  uint64_t prod = uint64_t(v) * n;
  uint32_t low = uint32_t(prod);
  if (low < n) {
    uint32_t thresh = uint32_t(-n) % n;
    while (low < thresh) {
      v = Uint32();
      prod = uint64_t(v) * n;
      low = uint32_t(prod);
    }
  }
  return uint32_t(prod >> 32);
}

}  // namespace zelk::sudoku
