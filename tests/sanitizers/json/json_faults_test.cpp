/*
 * Runs the over-long parse in a death test, which passes if the child dies with a heap overflow
 * report; builds without the sanitizers skip it.
 */
#include "tests/sanitizers/json/json_faults.h"

#include <gtest/gtest.h>

#include "tests/sanitizers/faults.h"

namespace zelk::sanitizer_faults {
namespace {

TEST(SanitizerFaultsInHeaderCode, AHeapOverflowInJsonsParserCalledByALibraryIsReported) {
  if (!LibraryHasTheSanitizers()) GTEST_SKIP() << "a build without the sanitizers";
  EXPECT_DEATH(ParseJsonPastItsBuffer(), "heap-buffer-overflow");
}

}  // namespace
}  // namespace zelk::sanitizer_faults
