// Linked into every test program: death tests start their child as a fresh run of the program
// (GoogleTest's "threadsafe" style), as the CTest command lines ask, also when a program is run
// by hand (under ThreadSanitizer, say). A child forked without exec inherits the locks that
// other threads of the test held at the fork (the log ring's) and can wait on one for ever.
// A style given in GTEST_DEATH_TEST_STYLE, or one other than the default on the command line,
// is kept.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

class ThreadsafeDeathTests : public ::testing::EmptyTestEventListener {
  // After the command line is read, before the first case.
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    if (std::getenv("GTEST_DEATH_TEST_STYLE") != nullptr) return;
    if (GTEST_FLAG_GET(death_test_style) == "fast") GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

const bool kInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ThreadsafeDeathTests);
  return true;
}();

}  // namespace
