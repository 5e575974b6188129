/*
 * Runs CoreEnvironment over a table of input and expected environments, comparing whole vectors so
 * that order and untouched entries are checked along with the tunable. A second test checks the
 * pointer array that EnvironmentPointers builds from a list of strings.
 */
#include "kernel/common/posix/core_environment.h"

#include <gtest/gtest.h>

namespace zelk::posix {
namespace {

// Adds the null pointer that ends the array, so the cases can list just their entries. `env` is
// taken by value, which leaves the const case table unchanged, and the result holds its own
// strings, so it outlives the local array.
std::vector<std::string> Of(std::vector<const char*> env) {
  env.push_back(nullptr);
  return CoreEnvironment(env.data());
}

TEST(CoreEnvironment, AddsTheCacheCountAndKeepsEveryOtherEntryInItsPlace) {
  struct Case {
    std::vector<const char*> env;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"HOME=/home/u", "PATH=/bin"}, {"HOME=/home/u", "PATH=/bin", "GLIBC_TUNABLES=glibc.malloc.tcache_count=2"}},
      {{}, {"GLIBC_TUNABLES=glibc.malloc.tcache_count=2"}},
      {{"A=1", "GLIBC_TUNABLES=glibc.malloc.arena_max=2", "B=2"},
       {"A=1", "GLIBC_TUNABLES=glibc.malloc.arena_max=2:glibc.malloc.tcache_count=2", "B=2"}},
      {{"GLIBC_TUNABLES="}, {"GLIBC_TUNABLES=glibc.malloc.tcache_count=2"}},
      // The starter's own count wins, wherever it stands in the list.
      {{"GLIBC_TUNABLES=glibc.malloc.tcache_count=7"}, {"GLIBC_TUNABLES=glibc.malloc.tcache_count=7"}},
      {{"GLIBC_TUNABLES=glibc.malloc.arena_max=1:glibc.malloc.tcache_count=0"},
       {"GLIBC_TUNABLES=glibc.malloc.arena_max=1:glibc.malloc.tcache_count=0"}},
      // A longer name that starts like it is another tunable.
      {{"GLIBC_TUNABLES=glibc.malloc.tcache_count_x=1"},
       {"GLIBC_TUNABLES=glibc.malloc.tcache_count_x=1:glibc.malloc.tcache_count=2"}},
      // Only a variable of that very name is the tunables list.
      {{"XGLIBC_TUNABLES=a=1", "GLIBC_TUNABLESX=b"},
       {"XGLIBC_TUNABLES=a=1", "GLIBC_TUNABLESX=b", "GLIBC_TUNABLES=glibc.malloc.tcache_count=2"}},
  };
  for (const auto& c : cases) {
    // The first input entry labels a failing case; the case with no entries needs the fixed label
    // because env[0] would not exist.
    EXPECT_EQ(Of(c.env), c.want) << (c.env.empty() ? "(empty)" : c.env[0]);
  }
}

TEST(CoreEnvironment, PointersEndWithNullAndPointAtTheEntries) {
  std::vector<std::string> entries{"A=1", "B=2"};
  auto p = EnvironmentPointers(entries);
  // Two entries and the closing null.
  ASSERT_EQ(p.size(), 3u);
  EXPECT_STREQ(p[0], "A=1");
  EXPECT_STREQ(p[1], "B=2");
  EXPECT_EQ(p[2], nullptr);
}

}  // namespace
}  // namespace zelk::posix
