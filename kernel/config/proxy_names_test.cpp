/*
 * Checks that replacing the process-wide list leaves lists already handed out intact, also while
 * another thread keeps replacing it.
 */
#include "kernel/config/proxy_names.h"

#include <gtest/gtest.h>

#include <thread>

namespace zelk::config {
namespace {

TEST(ProxyNameList, AStoredListStaysAsItWasWhenReplaced) {
  SetProxyNameList({"DIRECT", "REJECT", "a"});
  ProxyNameList first = GetProxyNameList();
  SetProxyNameList({"DIRECT", "REJECT", "b", "c"});
  EXPECT_EQ(*first, (std::vector<std::string>{"DIRECT", "REJECT", "a"}));
  EXPECT_EQ(*GetProxyNameList(), (std::vector<std::string>{"DIRECT", "REJECT", "b", "c"}));
}

TEST(ProxyNameList, ReadersSeeWholeLists) {
  // The list outlives each test; without this reset the reader could meet "DIRECT" from the test
  // above and fail.
  SetProxyNameList({"x"});
  std::atomic<bool> done = false;
  bool whole = true;
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      // Lengths cycle through 0 to 6, so empty lists are published too.
      SetProxyNameList(std::vector<std::string>(static_cast<std::size_t>(i % 7), "x"));
    }
    done = true;
  });
  while (!done) {
    ProxyNameList list = GetProxyNameList();
    if (list == nullptr) {
      whole = false;
      continue;
    }
    for (const auto& name : *list) whole = whole && name == "x";
  }
  writer.join();
  EXPECT_TRUE(whole);
}

}  // namespace
}  // namespace zelk::config
