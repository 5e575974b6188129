// Linked into every area's test program: when some of the cases that ran skipped and none
// failed, the program says so in one line at its end. A CTest test that runs several cases
// (cmake/ZelkTestGroups.cmake) counts as skipped on that line alone, so that a failure beside a
// skip stays a failure, where GoogleTest's own "[  SKIPPED ]" lines would hide it.
#include <cstdio>

#include <gtest/gtest.h>

// Defined only where LeakSanitizer is built in; nonzero when it found a leak.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

// A leak of a passing case is reported only at exit, after this line: ctest would take the
// failing exit code of a program that printed it for a skip.
bool LeaksNothing() { return __lsan_do_recoverable_leak_check == nullptr || __lsan_do_recoverable_leak_check() == 0; }

class OutcomeListener : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    if (unit.Passed() && unit.skipped_test_count() > 0 && LeaksNothing()) {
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
