#include "tests/sanitizers/faults.h"

#include <vector>

#include <gtest/gtest.h>

namespace zelk::sanitizer_faults {
namespace {

class SanitizerFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LibraryHasTheSanitizers()) GTEST_SKIP() << "a build without the sanitizers";
  }
};

// The test's own calls, in bounds, make this unit emit its copy of each helper.
TEST_F(SanitizerFaults, TheHelpersGiveTheirValuesInBounds) {
  const std::vector<int> values{7, 8, 9};
  EXPECT_EQ(ReadAt(values, 2), 9);
  EXPECT_EQ(ReadLocalAt(3), 4);
  EXPECT_EQ(ShiftLeft(1, 4), 16);
}

TEST_F(SanitizerFaults, AHeapOverflowInALibraryHelperIsReported) {
  EXPECT_DEATH(ReadOnePastAHeapArray(), "heap-buffer-overflow");
}

TEST_F(SanitizerFaults, AStackOverflowInALibraryHelperIsReported) {
  EXPECT_DEATH(ReadOnePastAStackArray(), "stack-buffer-overflow");
}

TEST_F(SanitizerFaults, UndefinedBehaviourInALibraryHelperIsReported) {
  EXPECT_DEATH(ShiftPastTheWidth(), "shift exponent 32 is too large");
}

}  // namespace
}  // namespace zelk::sanitizer_faults
