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

// An environment rather than a listener: its SetUp runs after the command line is read in
// every process, the death tests' children too (which hear no listener events), and a child
// must pick the same style as its parent to run the test instead of forking once more.
class ThreadsafeDeathTests : public ::testing::Environment {
  void SetUp() override {
    if (std::getenv("GTEST_DEATH_TEST_STYLE") != nullptr) return;
    if (GTEST_FLAG_GET(death_test_style) == "fast") GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

const bool kInstalled = [] {
  ::testing::AddGlobalTestEnvironment(new ThreadsafeDeathTests);
  return true;
}();

}  // namespace
