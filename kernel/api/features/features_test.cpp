#include "kernel/api/features/features.h"

#include <gtest/gtest.h>

namespace zelk::api::features {
namespace {

// This build records only the x86-64 level.
TEST(FeaturesTest, BuildSettings) {
  EXPECT_EQ(AMD64Level, "v1");
  EXPECT_EQ(ARMVersion, "");
  EXPECT_EQ(MIPSFloat, "");
}

}  // namespace
}  // namespace zelk::api::features
