#include "kernel/ntp/clock.h"

#include <gtest/gtest.h>

namespace zelk::ntp {
namespace {

using namespace std::chrono_literals;

TEST(ClockTest, NowAddsTheOffsetToTheSystemTime) {
  EXPECT_EQ(GetOffset(), 0ns);
  SetOffset(2h);
  auto before = std::chrono::system_clock::now();
  auto now = Now();
  auto after = std::chrono::system_clock::now();
  EXPECT_GE(now, before + 2h);
  EXPECT_LE(now, after + 2h);
  SetOffset(-3s);
  EXPECT_EQ(GetOffset(), -3s);
  EXPECT_LE(Now(), std::chrono::system_clock::now() - 3s);
  SetOffset(0ns);
}

}  // namespace
}  // namespace zelk::ntp
