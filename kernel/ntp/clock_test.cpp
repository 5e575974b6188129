#include "kernel/ntp/clock.h"

#include <gtest/gtest.h>

namespace zelk::ntp {
namespace {

using namespace std::chrono_literals;

TEST(Clock, NowAddsTheOffsetToTheSystemTime) {
  for (auto offset : {2s, -3s}) {
    SetOffset(offset);
    EXPECT_EQ(GetOffset(), offset);
    const auto before = std::chrono::system_clock::now();
    const auto now = Now();
    const auto after = std::chrono::system_clock::now();
    EXPECT_GE(now, before + offset);
    EXPECT_LE(now, after + offset);
  }
  SetOffset(0ns);
  const auto before = std::chrono::system_clock::now();
  const auto now = Now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::chrono::system_clock::now());
}

}  // namespace
}  // namespace zelk::ntp
