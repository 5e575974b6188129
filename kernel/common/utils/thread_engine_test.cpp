#include "kernel/common/utils/thread_engine.h"

#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace zelk::utils {
namespace {

std::mt19937& SiteA() {
  return ThreadEngine<std::mt19937>([] { return 1u; });
}
std::mt19937& SiteB() {
  return ThreadEngine<std::mt19937>([] { return 1u; });
}

TEST(ThreadEngine, EachSiteAndThreadHasItsOwnEngineMadeOnce) {
  std::mt19937& a = SiteA();
  EXPECT_EQ(&a, &SiteA()) << "made once per thread";
  EXPECT_NE(&a, &SiteB()) << "each call site its own engine";
  // Seeded alike, the two sites still draw apart: the second draws from where it stands.
  const auto first = a();
  EXPECT_EQ(SiteB()(), first);
  EXPECT_NE(SiteA()(), first);
  std::mt19937* other = nullptr;
  std::thread([&] { other = &SiteA(); }).join();
  EXPECT_NE(other, &a) << "each thread its own engine";
}

}  // namespace
}  // namespace zelk::utils
