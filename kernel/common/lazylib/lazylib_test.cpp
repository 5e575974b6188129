#include "kernel/common/lazylib/lazylib.h"

#include <zlib.h>

#include <cstring>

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

TEST(LazyLibraryDeathTest, AMissingLibraryOrFunctionEndsTheProcessSayingWhich) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Library("libzelk-nowhere.so.1").Symbol("f"), "cannot load libzelk-nowhere.so.1");
  EXPECT_DEATH(Library("libz.so.1").Symbol("zelk_no_such_function"), "libz.so.1 has no zelk_no_such_function");
}

}  // namespace
}  // namespace zelk::lazylib
