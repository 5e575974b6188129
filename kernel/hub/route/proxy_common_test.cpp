/*
 * Pins down which timeout and status texts the delay-test query parsers accept, without a server.
 */
#include <gtest/gtest.h>

#include "kernel/hub/route/proxy_common.h"

namespace zelk::route {
namespace {

TEST(DelayQueryTest, TimeoutAndExpectedStatuses) {
  EXPECT_EQ(ParseTimeout("5000", 16), 5000);
  EXPECT_EQ(ParseTimeout("32767", 16), 32767);
  // 40000 is above the 16-bit maximum of 32767 but fits in 32 bits, so the width alone decides.
  EXPECT_EQ(ParseTimeout("40000", 16), std::nullopt);
  EXPECT_EQ(ParseTimeout("40000", 32), 40000);
  EXPECT_EQ(ParseTimeout("", 16), std::nullopt);
  EXPECT_EQ(ParseTimeout("12ms", 16), std::nullopt);
  EXPECT_EQ(ParseTimeout("-1", 16), -1);
  EXPECT_TRUE(ParseExpected("").has_value());
  EXPECT_TRUE(ParseExpected("*").has_value());
  EXPECT_TRUE(ParseExpected("200/204-206").has_value());
  EXPECT_FALSE(ParseExpected("abc").has_value());
}

}  // namespace
}  // namespace zelk::route
