/*
 * Checks the back rules on a bare RouteStack, then BackLayer on top of it. Pop scope answers
 * arrive through the main loop, so those tests run it; BackLayer's delayed work goes to Frames
 * instead, where each test decides when a frame has passed.
 */
#include "app/widgets/navigation/route_stack.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "app/common/async/testing.h"
#include "app/widgets/navigation/back_layer.h"

namespace zelk::app::widgets {
namespace {

using Outcome = RouteStack::BackOutcome;

TEST(RouteStack, BackRemovesALayerBeforeThePageAndKeepsTheHomeRoute) {
  RouteStack stack;
  stack.push();
  EXPECT_EQ(stack.maybePop(), Outcome::nothing);  // the home route stays
  Route& page = stack.push();
  // Taken before the pops: the route is freed when it leaves the stack, so `page` must not be used
  // after that, while the future stays valid.
  auto result = page.result();
  int closed = 0;
  page.addLocalHistoryEntry({[&] { ++closed; }});
  EXPECT_EQ(stack.maybePop(), Outcome::removedEntry);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(stack.size(), 2u);
  EXPECT_EQ(stack.maybePop(), Outcome::popped);
  EXPECT_EQ(stack.size(), 1u);
  auto value = ui::testing::Wait(result);
  ASSERT_TRUE(value);
  EXPECT_FALSE(value->has_value());  // left by a back action: none
}

// The scope reads `answer` at the time it is asked, so the same route can say no first and yes
// later.
TEST(RouteStack, APopScopeDecidesAndIsNotAskedWhileALayerIsOpen) {
  RouteStack stack;
  stack.push();
  Route& page = stack.push();
  int asked = 0;
  bool answer = false;
  page.setPopScope([&] {
    ++asked;
    return ui::MakeReadyFuture(answer);
  });
  // An entry without an onRemove still takes one back action.
  page.addLocalHistoryEntry({});
  EXPECT_EQ(stack.maybePop(), Outcome::removedEntry);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(stack.maybePop(), Outcome::asked);
  // A "no" changes nothing that could be waited for, so the loop runs for a fixed time before the
  // size is checked.
  ui::testing::RunLoopFor(std::chrono::milliseconds(20));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(stack.size(), 2u);  // it said no: the page stays
  answer = true;
  EXPECT_EQ(stack.maybePop(), Outcome::asked);
  // Here the pop itself is the sign to wait for; the two seconds are only the limit for a failing
  // run.
  EXPECT_TRUE(ui::testing::RunLoopUntil([&] { return stack.size() == 1; }, std::chrono::seconds(2)));
}

TEST(RouteStack, PopWithAValueCompletesTheRoutesFuture) {
  RouteStack stack;
  stack.push();
  auto result = stack.push().result();
  EXPECT_TRUE(stack.pop(std::any(42)));
  auto value = ui::testing::Wait(result);
  // Two levels are checked: that the wait gave a result at all, and that this result holds a
  // value. Hence the double dereference below.
  ASSERT_TRUE(value && value->has_value());
  EXPECT_EQ(std::any_cast<int>(**value), 42);
}

// Runs scheduled work when asked, as after a frame.
struct Frames {
  std::vector<std::function<void()>> pending;
  // The returned function keeps a pointer to this object, so a Frames has to outlive the layers
  // using it; the tests declare it first.
  BackLayer::Schedule schedule() {
    return [this](std::function<void()> fn) { pending.push_back(std::move(fn)); };
  }
  void next() {
    // The list is moved out before it runs, so work scheduled by that work waits for the next
    // call, as it would for the next frame.
    auto run = std::move(pending);
    pending.clear();
    for (auto& fn : run) fn();
  }
};

// Follows the whole path: the update only schedules, the frame adds the entry, and the back action
// takes the entry and runs the exit once while the page stays.
TEST(BackLayer, AddsAnEntryAfterTheFrameOnAnActivePageAndBackClosesIt) {
  RouteStack stack;
  stack.push();
  Route& page = stack.push();
  Frames frames;
  int exits = 0;
  BackLayer layer([&] { ++exits; }, frames.schedule());
  layer.update(&page, true);
  EXPECT_EQ(page.entryCount(), 0u);  // not before the frame
  frames.next();
  EXPECT_EQ(page.entryCount(), 1u);
  EXPECT_EQ(stack.maybePop(), Outcome::removedEntry);
  EXPECT_EQ(exits, 1);
  EXPECT_FALSE(layer.hasEntry());
  EXPECT_EQ(stack.size(), 2u);
}

// The exit is also counted only after a frame has run; what is left out is the entry, which is
// never added for an inactive page.
TEST(BackLayer, OnAPageThatIsNotShownItClosesAtOnceWithoutAnEntry) {
  RouteStack stack;
  Route& page = stack.push();
  Frames frames;
  int exits = 0;
  BackLayer layer([&] { ++exits; }, frames.schedule());
  layer.update(&page, false);
  frames.next();
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(page.entryCount(), 0u);
}

// Covers both moments at which an owner can drop a layer: with its entry in place, and with work
// still pending. In the second case the scheduled function outlives the layer and still runs.
TEST(BackLayer, RemovedByItsOwnerItLeavesNoEntryAndClosesNothing) {
  RouteStack stack;
  Route& page = stack.push();
  Frames frames;
  int exits = 0;
  {
    BackLayer layer([&] { ++exits; }, frames.schedule());
    layer.update(&page, true);
    frames.next();
    EXPECT_EQ(page.entryCount(), 1u);
  }
  EXPECT_EQ(page.entryCount(), 0u);
  EXPECT_EQ(exits, 0);
  // Work scheduled for a layer that is gone does nothing.
  {
    BackLayer layer([&] { ++exits; }, frames.schedule());
    layer.update(&page, false);
  }
  frames.next();
  EXPECT_EQ(exits, 0);
}

// Separates the two steps of becoming inactive: the entry goes during update(), so a back action
// in between cannot hit it, and the exit follows with the frame.
TEST(BackLayer, LeavingThePageClosesTheLayerAndDropsItsEntry) {
  RouteStack stack;
  Route& page = stack.push();
  Frames frames;
  int exits = 0;
  BackLayer layer([&] { ++exits; }, frames.schedule());
  layer.update(&page, true);
  frames.next();
  layer.update(&page, false);
  EXPECT_EQ(page.entryCount(), 0u);  // detached at once, without closing
  EXPECT_EQ(exits, 0);
  frames.next();
  EXPECT_EQ(exits, 1);         // then closed because the page is no longer shown
  layer.update(&page, false);  // nothing changed: nothing happens
  frames.next();
  EXPECT_EQ(exits, 1);
}

// Pop and remove take different ways through the stack, but both must run onRemove, which closes
// the layer without waiting for a frame. The route is freed by then, so resetting the layer
// afterwards also checks that it has let go of its route pointer.
TEST(BackLayer, ARouteThatGoesAwayClosesItsLayersOnce) {
  const struct {
    const char* how;
    std::function<void(RouteStack&, Route&)> leave;
  } cases[] = {
      {"popped", [](RouteStack& s, Route&) { EXPECT_TRUE(s.pop()); }},
      {"removed", [](RouteStack& s, Route& r) { s.remove(r.id()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    RouteStack stack;
    stack.push();  // home
    Route& page = stack.push();
    Frames frames;
    int exits = 0;
    auto layer = std::make_unique<BackLayer>([&] { ++exits; }, frames.schedule());
    layer->update(&page, true);
    frames.next();
    // Without an entry the route would have nothing to close, and the checks below would say
    // nothing about it.
    ASSERT_TRUE(layer->hasEntry());
    c.leave(stack, page);
    EXPECT_EQ(stack.size(), 1u);
    EXPECT_EQ(exits, 1);
    EXPECT_FALSE(layer->hasEntry());
    layer.reset();  // its owner goes later, and touches the route that is gone no more
    frames.next();
    EXPECT_EQ(exits, 1);
  }
}

}  // namespace
}  // namespace zelk::app::widgets
