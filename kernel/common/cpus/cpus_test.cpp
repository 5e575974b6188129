#include "kernel/common/cpus/cpus.h"

#include <pthread.h>
#include <sched.h>
#include <sys/sysinfo.h>

#include <gtest/gtest.h>

namespace zelk {
namespace {

TEST(ReleaseAtLeast, ComparesMajorThenMinor) {
  struct Case {
    const char* release;
    bool at_least_6_1;
  } cases[] = {
      {"6.1.0-13-amd64", true}, {"6.18.2", true},  {"7.0", true},   {"6.0.19", false}, {"5.15.0-91-generic", false},
      {"6.10", true},           {"4.19.0", false}, {"6", false},    {"", false},       {"x.y", false},
      {"6.-1", false},          {"6.", false},     {"-6.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ReleaseAtLeast(c.release, 6, 1), c.at_least_6_1) << c.release;
}

// A CPU the system does not have cannot hold a thread: the caller hears it and the thread
// keeps its CPUs.
TEST(HoldToCpu, FailsForACpuTheSystemDoesNotHave) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  const int missing = ::get_nprocs_conf();
  if (missing >= CPU_SETSIZE) GTEST_SKIP() << "no CPU number beyond the system's";
  EXPECT_FALSE(HoldToCpu(::pthread_self(), missing));
  EXPECT_FALSE(HoldToCpu(::pthread_self(), -1));
  cpu_set_t after;
  ASSERT_EQ(::sched_getaffinity(0, sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

}  // namespace
}  // namespace zelk
