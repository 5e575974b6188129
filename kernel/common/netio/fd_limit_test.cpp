/*
 * Lowers the soft limit to 256, has RaiseOpenFileLimit raise it, and compares its answer with the
 * limit the system then reports.
 */
#include "kernel/common/netio/fd_limit.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace zelk::netio {
namespace {

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto raised = RaiseOpenFileLimit();
  // The new limit is read and the saved one put back before the result is asserted, as a failed
  // ASSERT returns at once.
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(raised) << raised.error().Message();
  EXPECT_EQ(*raised, static_cast<uint64_t>(now.rlim_cur));
  if (saved.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  } else {
    EXPECT_GT(now.rlim_cur, 256u);
  }
}

}  // namespace
}  // namespace zelk::netio
