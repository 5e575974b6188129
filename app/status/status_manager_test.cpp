// The mounted status manager: notifiers reach the innermost one, and the view mode bounds it.
#include "app/status/status_manager.h"

#include <gtest/gtest.h>

#include "app/providers/app_state.h"

namespace zelk::app {
namespace {

size_t VisibleCount(StatusManager& m) {
  size_t n = 0;
  // A hidden entry can stay in the list, so the flags are counted and not the size.
  for (const auto& e : m.messages().entries()) n += e.visible ? 1 : 0;
  return n;
}

TEST(StatusManagerTest, NotifiersReachTheInnermostMountedManagerAndNoneWithoutOne) {
  ui::store::Container c;
  EXPECT_EQ(StatusManager::nearest(), nullptr);
  // False tells the caller that nobody took the notice.
  EXPECT_FALSE(showNotifier("lost"));
  StatusManager outer(c);
  {
    StatusManager inner(c);
    EXPECT_EQ(StatusManager::nearest(), &inner);
    EXPECT_TRUE(showNotifier("to the inner one", MessageLevel::warning, MessageAction{"Open", {}}));
    ASSERT_EQ(inner.messages().entries().size(), 1u);
    const CommonMessage& m = inner.messages().entries().front().message;
    EXPECT_EQ(m.text, "to the inner one");
    EXPECT_EQ(m.level, MessageLevel::warning);
    ASSERT_TRUE(m.actionState.has_value());
    EXPECT_EQ(m.actionState->label, "Open");
  }
  // Leaving the block destroyed the inner manager, which makes the outer one the nearest again.
  EXPECT_EQ(StatusManager::nearest(), &outer);
  EXPECT_TRUE(showNotifier("to the outer one"));
  // Exactly one: the notice meant for the inner manager was not passed on to the outer one.
  EXPECT_EQ(outer.messages().entries().size(), 1u);
}

TEST(StatusManagerTest, TheMobileViewShowsTwoAndAWiderOneFour) {
  struct Case {
    double width;
    size_t shown;
  };
  // 600 is still a mobile width and 601 no longer is, which pins the edge between the two bounds.
  for (Case k : {Case{600, 2}, Case{601, 4}, Case{1200, 4}}) {
    ui::store::Container c;
    c.notifier(viewSizeProvider).setValue({k.width, 700});
    StatusManager m(c);
    // The texts differ because equal ones would merge, and five is one more than the larger bound.
    for (int i = 0; i < 5; ++i) m.message("n" + std::to_string(i));
    EXPECT_EQ(VisibleCount(m), k.shown) << k.width;
  }
}

}  // namespace
}  // namespace zelk::app
