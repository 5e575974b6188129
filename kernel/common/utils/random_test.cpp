#include "kernel/common/utils/random.h"

#include <algorithm>
#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::utils {
namespace {

TEST(RandomBelow, StaysInRangeAndReachesEveryValue) {
  EXPECT_EQ(RandomBelow(0), 0u);
  EXPECT_EQ(RandomBelow(1), 0u);
  std::array<int, 7> seen{};
  for (int i = 0; i < 2000; ++i) {
    uint32_t v = RandomBelow(7);
    ASSERT_LT(v, 7u);
    ++seen[v];
  }
  // 2000 draws over 7 values: each expected ~286 times; below 150 means a broken draw.
  for (int count : seen) EXPECT_GT(count, 150);
}

TEST(FastRandomBelow, StaysInRangeAndReachesEveryValue) {
  EXPECT_EQ(FastRandomBelow(0), 0u);
  EXPECT_EQ(FastRandomBelow(1), 0u);
  std::array<int, 7> seen{};
  for (int i = 0; i < 2000; ++i) {
    uint64_t v = FastRandomBelow(7);
    ASSERT_LT(v, 7u);
    ++seen[v];
  }
  for (int count : seen) EXPECT_GT(count, 150);
  // The top bit is reachable: the whole 64-bit range is drawn, not a narrower one.
  bool high = false;
  for (int i = 0; i < 64 && !high; ++i) high = FastRandom() >> 63;
  EXPECT_TRUE(high);
}

// Draws of every size, up to and past the thread's block, are filled whole with fresh bytes.
TEST(TakeIdBytes, FillsDrawsOfEverySizeWithFreshBytes) {
  for (size_t size : {size_t{1}, size_t{64}, size_t{511}, size_t{512}, size_t{513}, size_t{4096}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> a(size), b(size);
    TakeIdBytes(a);
    TakeIdBytes(b);
    if (size >= 16) EXPECT_NE(a, b);
    // About one byte in 256 is zero; a tail left unfilled or copied from beside the block shows.
    const auto zeros = static_cast<size_t>(std::count(b.begin(), b.end(), uint8_t{0}));
    EXPECT_LE(zeros, size / 32 + 4);
  }
}

}  // namespace
}  // namespace zelk::utils
