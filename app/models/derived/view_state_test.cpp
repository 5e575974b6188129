/*
 * Checks that callbacks in view records compare by the function value they hold and not by what
 * their code does, and that empty ones can still be called.
 */
#include "app/models/derived/view_state.h"

#include <gtest/gtest.h>

namespace zelk::app {
namespace {

TEST(ViewStateTest, CallbacksCompareAsFunctionValues) {
  int calls = 0;
  Callback<> tap([&] { ++calls; });
  // Has the same body as tap but is built on its own, so the two must not be equal.
  Callback<> sameCode([&] { ++calls; });
  CommonMessage a{"3f0c3b4e-7a55-4d0e-9a53-2d7b1b1f1c11", "Saved", MessageLevel::success,
                  std::chrono::milliseconds(1500), MessageAction{"Undo", tap}};
  CommonMessage copy = a;
  EXPECT_EQ(a, copy);
  EXPECT_EQ(HashOf(a), HashOf(copy));
  CommonMessage other = a;
  other.actionState->onPressed = sameCode;
  EXPECT_NE(a, other);

  copy.actionState->onPressed();
  EXPECT_EQ(calls, 1);
  Callback<>{}();  // an empty callback does nothing
  EXPECT_EQ(TextOf(a),
            "CommonMessage(id: 3f0c3b4e-7a55-4d0e-9a53-2d7b1b1f1c11, text: Saved, level: MessageLevel.success, "
            "duration: 1500ms, actionState: MessageAction(label: Undo, onPressed: Closure))");
}

TEST(ViewStateTest, AppBarSearch) {
  std::string last;
  AppBarSearchState search{Callback<const std::string&>([&](const std::string& q) { last = q; }), true, std::nullopt};
  AppBarState open{search};
  // The state holds its own copy of search, so search.query stays absent and the two sides below
  // differ.
  open.searchState->query = "";
  EXPECT_NE(open, AppBarState{search});  // an empty query is an open search layer
  open.searchState->onSearch("hk");
  EXPECT_EQ(last, "hk");
  EXPECT_EQ(AppBarState{}, AppBarState{});
  EXPECT_EQ(TextOf(AppBarState{}), "AppBarState(searchState: null)");
}

TEST(ViewStateTest, FunctionValuesWithResults) {
  FunctionValue<int(int)> twice([](int v) { return v * 2; });
  EXPECT_EQ(twice(21), 42);
  // An empty function value returns 0 here, where an empty std::function would throw.
  EXPECT_EQ(FunctionValue<int(int)>{}(21), 0);
  EXPECT_EQ(twice, FunctionValue<int(int)>(twice));
  EXPECT_NE(twice, FunctionValue<int(int)>([](int v) { return v * 2; }));
}

}  // namespace
}  // namespace zelk::app
