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

// The redzones around a test's own stack arrays and globals are laid out by the test's code,
// which must keep them for the library's checks to see its overruns.
int test_global[4];

TEST_F(SanitizerFaults, ALibraryStoringPastATestsArrayIsReported) {
  int local[4] = {};
  StoreAt(local, 3, 1);
  StoreAt(test_global, 3, 1);
  EXPECT_EQ(local[3] + test_global[3], 2);
  EXPECT_DEATH(StoreAt(local, 4, 1), "stack-buffer-overflow");
  EXPECT_DEATH(StoreAt(test_global, 4, 1), "global-buffer-overflow");
}

}  // namespace
}  // namespace zelk::sanitizer_faults
