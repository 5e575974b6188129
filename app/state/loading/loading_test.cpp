/*
 * Checks on the real clock that an early stop is delayed and that a restart cancels the delayed
 * hide.
 */
#include "app/state/loading/loading.h"

#include <gtest/gtest.h>

#include "app/common/async/testing.h"

namespace zelk::app {
namespace {

TEST(Loading, StaysVisibleAtLeastASecondAfterItsStart) {
  Loading& l = Loading::instance();
  std::vector<std::pair<std::string, bool>> changes;
  l.SetListener([&](const std::string& tag, bool v) { changes.emplace_back(tag, v); });
  auto started = ui::Clock::now();
  l.start("proxies");
  l.stop("proxies");
  EXPECT_TRUE(l.isVisible("proxies"));
  ASSERT_TRUE(ui::testing::RunLoopUntil([&] { return !l.isVisible("proxies"); }, std::chrono::seconds(5)));
  EXPECT_GE(ui::Clock::now() - started, Loading::kMinimumVisible);
  EXPECT_EQ(changes, (std::vector<std::pair<std::string, bool>>{{"proxies", true}, {"proxies", false}}));
  // A restart before the hide keeps it shown.
  l.start("a");
  l.stop("a");
  l.start("a");
  // Runs past the one second at which the first stop would have hidden the tag.
  ui::testing::RunLoopFor(std::chrono::milliseconds(1200));
  EXPECT_TRUE(l.isVisible("a"));
  // The listener refers to a local vector, while the instance outlives the test.
  l.SetListener(nullptr);
}

}  // namespace
}  // namespace zelk::app
