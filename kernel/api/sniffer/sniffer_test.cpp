/*
 * Checks the sniffer type texts, the fallback for 3 (one past QUIC) and formatting through fmt.
 */
#include "kernel/api/sniffer/sniffer.h"

#include <gtest/gtest.h>

namespace zelk::api::sniffer {
namespace {

TEST(SnifferTypeTest, Texts) {
  EXPECT_EQ(String(Type::TLS), "TLS");
  EXPECT_EQ(String(Type::QUIC), "QUIC");
  EXPECT_EQ(String(static_cast<Type>(3)), "Unknown");
  EXPECT_EQ(fmt::format("{}", Type::HTTP), "HTTP");
}

}  // namespace
}  // namespace zelk::api::sniffer
