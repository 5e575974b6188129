#include "kernel/common/utils/random.h"

#include <array>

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

}  // namespace
}  // namespace zelk::utils
