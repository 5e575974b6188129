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

}  // namespace
}  // namespace zelk::utils
