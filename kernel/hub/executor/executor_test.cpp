#include "kernel/hub/executor/executor.h"

#include <gtest/gtest.h>

#include "kernel/common/runtime/runtime.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/hub/executor/steps.h"

namespace zelk::executor {
namespace {

TEST(Executor, NtpAddressBracketsIPv6Literals) {
  EXPECT_EQ(ntpAddress("time.example.org", 123), "time.example.org:123");
  EXPECT_EQ(ntpAddress("192.0.2.1", 123), "192.0.2.1:123");
  EXPECT_EQ(ntpAddress("2001:db8::1", 123), "[2001:db8::1]:123");
}

}  // namespace
}  // namespace zelk::executor
