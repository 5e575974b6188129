#include "kernel/common/lazylib/lazylib.h"

#include <zlib.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::lazylib {
namespace {

TEST(LazyLibrary, OpensTheLibraryAtTheFirstCallAndFindsItsFunctions) {
  Library z("libz.so.1");
  auto* version = reinterpret_cast<decltype(&::zlibVersion)>(z.Symbol("zlibVersion"));
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version(), ::zlibVersion());
  EXPECT_EQ(z.Symbol("zlibVersion"), reinterpret_cast<void*>(version));
}

TEST(LazyLibrary, ThreadsThatCallFirstAtOnceShareOneLibrary) {
  std::vector<void*> found(8);
  std::vector<std::thread> threads;
  for (auto& f : found) threads.emplace_back([&f] { f = Named("libz.so.1").Symbol("zlibVersion"); });
  for (auto& t : threads) t.join();
  for (void* f : found) EXPECT_EQ(f, found[0]);
  EXPECT_NE(found[0], nullptr);
  EXPECT_EQ(&Named("libz.so.1"), &Named("libz.so.1"));
  EXPECT_NE(&Named("libz.so.1"), &Named("libm.so.6"));
}

TEST(LazyLibraryDeathTest, AMissingLibraryOrFunctionEndsTheProcessSayingWhich) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Library("libzelk-nowhere.so.1").Symbol("f"), "cannot load libzelk-nowhere.so.1");
  EXPECT_DEATH(Library("libz.so.1").Symbol("zelk_no_such_function"), "libz.so.1 has no zelk_no_such_function");
}

}  // namespace
}  // namespace zelk::lazylib
