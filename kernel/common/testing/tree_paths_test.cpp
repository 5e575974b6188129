/*
 * Checks the path lookup against the very build that runs the test: the source tree, the build
 * root and the error for an unknown name.
 */
#include "kernel/common/testing/tree_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace zelk::testing {
namespace {

namespace fs = std::filesystem;

TEST(TreePaths, TheSourceTreeHoldsThisFile) {
  EXPECT_TRUE(fs::is_regular_file(SourcePath("kernel/common/testing/tree_paths_test.cpp")));
}

TEST(TreePaths, TheBuildTreeHoldsTheRunningProgram) {
  EXPECT_TRUE(fs::is_regular_file(BuildRoot() / "CMakeCache.txt"));
  const auto below = fs::relative(TestProgramDir(), BuildRoot());
  EXPECT_FALSE(below.empty());
  // A program outside the build root would give a relative path such as ../other/bin.
  EXPECT_NE(*below.begin(), "..") << TestProgramDir() << " is not below " << BuildRoot();
}

TEST(TreePaths, AProgramNoPackageNamedIsAClearError) {
  try {
    ProgramPath("no_such_program");
    FAIL() << "found a program nobody named";
  } catch (const std::runtime_error& e) {
    // The message must carry both the name asked for and the CMake function that registers
    // programs.
    EXPECT_NE(std::string(e.what()).find("no_such_program"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("zelk_test_programs"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace zelk::testing
