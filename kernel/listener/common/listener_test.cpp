#include "kernel/listener/common/listener.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk::listener::common {
namespace {

// Each layer of a listener adds its own close action: all of them run, in order, once.
TEST(StreamListeners, CloseRunsEveryCloseActionOnceInOrder) {
  std::string ran;
  {
    StreamListeners l({});
    l.OnClose([&] { ran += "transport;"; });
    l.OnClose([&] { ran += "encryption;"; });
    EXPECT_TRUE(l.Close());
    EXPECT_EQ(ran, "transport;encryption;");
  }
  EXPECT_EQ(ran, "transport;encryption;");  // the destructor's close runs nothing again
}

}  // namespace
}  // namespace zelk::listener::common
