// Linked into every area's test program: when some of the cases that ran skipped and none
// failed, the program says so in one line at its end. A CTest test that runs several cases
// (cmake/ZelkTestGroups.cmake) counts as skipped on that line alone, so that a failure beside a
// skip stays a failure, where GoogleTest's own "[  SKIPPED ]" lines would hide it.
#include <cstdio>

#include <gtest/gtest.h>

namespace {

class OutcomeListener : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    if (unit.Passed() && unit.skipped_test_count() > 0) {
      std::fputs("[ SKIPPED, NONE FAILED ]\n", stdout);
      std::fflush(stdout);
    }
  }
};

const bool kListening = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new OutcomeListener);
  return true;
}();

}  // namespace
