/*
 * Drives Window against a FakeWindowManager and compares the calls it recorded, in order, with the
 * expected ones. RunSync carries a coroutine to its end, while Wait does so for the futures of
 * show and hide, which lets a test queue several before waiting. Each test makes its own fake and
 * steers it through its fields, such as failShow or bounds. The last test leaves Window out and
 * fires events straight at listeners.
 */
#include "app/window/window.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/window/fake_window_manager.h"

namespace zelk::app {
namespace {

using ui::testing::RunSync;
using ui::testing::Wait;

using zelk::app::testing::FakeWindowManager;

// Without left and top the geometry has no position, as on a first start.
WindowProps Saved(double w, double h, std::optional<double> left = std::nullopt,
                  std::optional<double> top = std::nullopt) {
  WindowProps p;
  p.width = w;
  p.height = h;
  p.left = left;
  p.top = top;
  return p;
}

TEST(Window, StartPlacementFollowsTheSavedGeometryAndThePresentDisplays) {
  const Display primary{{1920, 1080}, WindowBounds{0, 0, 1920, 1040}, 1.0};
  // Left equals right, so the visible size is empty and the width comes from 3840 / 2.0 = 1920
  // logical pixels.
  const Display scaledWithoutVisibleSize{{3840, 2160}, WindowBounds{1920, 0, 1920, 0}, 2.0};  // 1920..3840 logical
  // Each row gives the saved geometry and the two calls that depend on it. Sizes of zero or below
  // fall back to 750x600 as a whole, so -5x700 does not keep its 700, yet a saved position beside
  // them is still used. An empty place means that no placement call is made.
  struct Case {
    const char* what;
    WindowProps saved;
    std::optional<bool> supported;
    std::vector<Display> displays;
    std::string size, place;
  } cases[] = {
      {"first start", Saved(0, 0), true, {primary}, "ready 750x600 min 380x400", "center"},
      {"negative size", Saved(-5, 700, 10, 10), true, {primary}, "ready 750x600 min 380x400", "position 10,10"},
      {"removed display", Saved(800, 600, 5000, 5000), true, {primary}, "ready 800x600 min 380x400", "center"},
      {"bottom-right only",
       Saved(800, 600, -700, -500),
       true,
       {primary},
       "ready 800x600 min 380x400",
       "position -700,-500"},
      {"scaled display",
       Saved(800, 600, 2500, 100),
       true,
       {primary, scaledWithoutVisibleSize},
       "ready 800x600 min 380x400",
       "position 2500,100"},
      {"no position support", Saved(800, 600, 10, 10), std::nullopt, {primary}, "ready 800x600 min 380x400", ""},
  };
  for (const auto& c : cases) {
    auto wm = std::make_shared<FakeWindowManager>();
    wm->positionSupported = c.supported;
    wm->displays = c.displays;
    Window window(wm, {});
    ASSERT_TRUE(*RunSync(window.init(c.saved))) << c.what;
    // The order matters as much as the calls: placement comes last, after the size is set and
    // closing is intercepted.
    std::vector<std::string> want{"init", "titlebar", "maximizable", c.size, "prevent-close"};
    if (!c.place.empty()) want.push_back(c.place);
    EXPECT_EQ(wm->calls, want) << c.what;
  }
}

TEST(Window, ShowsAndHidesRunInOrderWithTheirSideEffects) {
  auto wm = std::make_shared<FakeWindowManager>();
  std::vector<std::string> effects;
  WindowHooks hooks{[&](bool f) { effects.push_back(f ? "focused" : "unfocused"); },
                    [&](bool low) { effects.push_back(low ? "low-power" : "full-power"); },
                    [&] { effects.push_back("resume"); }, [&] { effects.push_back("pause"); }};
  Window window(wm, hooks);
  // Both are requested before either is awaited. The fake pauses in each step, so without the job
  // chain the calls of show would land between those of hide.
  auto hidden = window.hide();
  auto shown = window.show();
  EXPECT_TRUE(*Wait(hidden));
  EXPECT_TRUE(*Wait(shown));
  EXPECT_EQ(wm->calls, (std::vector<std::string>{"hide", "skip-taskbar", "show", "focus", "taskbar"}));
  EXPECT_EQ(effects, (std::vector<std::string>{"unfocused", "low-power", "pause", "focused", "full-power", "resume"}));
  EXPECT_TRUE(wm->visible);

  // A failed show reaches its caller only; the next job still runs.
  wm->failShow = true;
  // The fake fails before it records anything or turns visible, and the hide queued behind it must
  // still succeed.
  auto failed = window.show();
  auto after = window.hide();
  EXPECT_FALSE(*Wait(failed));
  EXPECT_TRUE(*Wait(after));

  wm->calls.clear();
  EXPECT_TRUE(*RunSync(window.close()));
  EXPECT_EQ(wm->calls, (std::vector<std::string>{"allow-close", "close"}));
}

TEST(Window, OnlyANormalWindowsGeometryIsCaptured) {
  auto wm = std::make_shared<FakeWindowManager>();
  Window window(wm, {});
  // Before init nothing says positions are supported: the saved position stays.
  auto before = *RunSync(window.captureNormalGeometry(Saved(700, 500, 1, 2)));
  ASSERT_TRUE(before);
  // The size comes from the fake's bounds, 810 - 10 = 800 by 620 - 20 = 600, while 1,2 is the
  // saved position.
  EXPECT_EQ(*before, Saved(800, 600, 1, 2));
  ASSERT_TRUE(*RunSync(window.init(Saved(0, 0))));
  // After init the position is read as well: 10,20 replaces the saved 1,2.
  EXPECT_EQ(**RunSync(window.captureNormalGeometry(Saved(700, 500, 1, 2))), Saved(800, 600, 10, 20));
  // One state at a time, each reset before the next, so that every one of them is shown to block
  // the capture by itself.
  for (bool* state : {&wm->maximized, &wm->fullScreen, &wm->minimized}) {
    *state = true;
    EXPECT_FALSE(*RunSync(window.captureNormalGeometry(Saved(700, 500))));
    *state = false;
  }
  // A width of 0 is no usable geometry, even with a height of 100.
  wm->bounds = {0, 0, 0, 100};
  EXPECT_FALSE(*RunSync(window.captureNormalGeometry(Saved(700, 500))));
}

TEST(Window, TheInitFailureWindowIsShownOnceAndNeverFails) {
  auto wm = std::make_shared<FakeWindowManager>();
  Window window(wm, {});
  RunSync(window.showInitFailure());
  EXPECT_EQ(wm->calls, (std::vector<std::string>{"init", "ready 680x580 min 380x400 centred", "show", "focus"}));
  wm->calls.clear();
  RunSync(window.showInitFailure());  // already visible
  // Initialisation is asked for again, but the visible window is neither resized nor focused.
  EXPECT_EQ(wm->calls, std::vector<std::string>{"init"});
  wm->visible = false;
  wm->failShow = true;
  RunSync(window.showInitFailure());  // logged, not thrown
}

// Records the events it hears; may remove another listener when told.
struct RecordingListener : WindowListener {
  std::vector<WindowEvent> events;
  // Must be set whenever removes is, because onWindowEvent uses it without a check.
  WindowManager* manager = nullptr;
  WindowListener* removes = nullptr;
  void onWindowEvent(WindowEvent e) override {
    events.push_back(e);
    if (removes) manager->removeListener(removes);
  }
};

TEST(WindowManager, ListenersHearEventsInOrderAndARemovedOneHearsNoMore) {
  FakeWindowManager wm;
  RecordingListener first, second;
  first.manager = &wm;
  // The first listener is told first, so it takes the second off the list before its turn comes.
  first.removes = &second;
  wm.addListener(&first);
  wm.addListener(&second);
  wm.addListener(&first);  // once only
  wm.Fire(WindowEvent::focus);
  // A single event, although the listener was added twice: the second add was ignored.
  EXPECT_EQ(first.events, std::vector<WindowEvent>{WindowEvent::focus});
  EXPECT_TRUE(second.events.empty()) << "removed while the event was on its way";
  wm.removeListener(&first);
  // One removal empties the list, which again shows that the repeated add left no second entry.
  EXPECT_FALSE(wm.hasListeners());
  wm.Fire(WindowEvent::blur);
  EXPECT_EQ(first.events.size(), 1u);
}

}  // namespace
}  // namespace zelk::app
