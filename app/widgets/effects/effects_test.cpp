/*
 * Runs the effects in a real window and checks them by the values they hand to TransformBox, not
 * by pixels. Tests put managed widgets into box_, call Show when they need them mapped, and then
 * wait for a value between the ends, which shows that something moves, and for the end value. The
 * animations setting belongs to the whole process, so a test that turns it off would affect the
 * next one if TearDown did not restore it.
 */
#include "app/widgets/effects/effects.h"

#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/init.h>
#include <gtkmm/label.h>
#include <gtkmm/settings.h>
#include <gtkmm/window.h>

#include <memory>

#include "app/widgets/testing/display_test_setup.h"

#include "app/widgets/testing/xlib.h"

namespace zelk::app::widgets {
namespace {

using testing::Pump;
using testing::WaitUntil;

class Effects : public ::testing::Test {
 protected:
  // No Gtk::Application runs here, so gtkmm's own set-up has to be called by hand before a wrapper
  // is made.
  static void SetUpTestSuite() { Gtk::init_gtkmm_internals(); }
  void SetUp() override {
    window_ = std::make_unique<Gtk::Window>();
    window_->set_decorated(false);
    window_->set_default_size(300, 200);
    box_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    window_->set_child(*box_);
  }
  // Kept apart from SetUp, so that a test can look at its widgets before they are first mapped.
  void Show() {
    window_->present();
    ASSERT_TRUE(WaitUntil([&] { return box_->get_mapped() && box_->get_height() > 0; }));
  }
  void TearDown() override {
    Animations(true);
    window_->destroy();
    window_.reset();
    Pump(30);
  }
  static void Animations(bool on) { Gtk::Settings::get_default()->property_gtk_enable_animations() = on; }
  std::unique_ptr<Gtk::Window> window_;
  Gtk::Box* box_ = nullptr;
};

TEST_F(Effects, TheExpandChevronTurnsHalfATurnBothWaysAndStartsTurnedWhenExpanded) {
  auto* opened = Gtk::make_managed<CommonExpandIcon>(true, "Show more");
  auto* closed = Gtk::make_managed<CommonExpandIcon>(false, "Show more");
  box_->append(*opened);
  box_->append(*closed);
  EXPECT_DOUBLE_EQ(opened->turns(), 0.5);  // at once, before any frame
  EXPECT_DOUBLE_EQ(closed->turns(), 0);
  Show();
  closed->setExpanded(true);
  ASSERT_TRUE(WaitUntil([&] { return closed->turns() > 0.05 && closed->turns() < 0.45; }, 1000)) << "turning";
  ASSERT_TRUE(WaitUntil([&] { return closed->turns() == 0.5; }, 1000));
  // Back from half way.
  opened->setExpanded(false);
  // Turned round on the way: the icon is partly back when it is told to expand again, and must
  // still end at exactly 0.5.
  ASSERT_TRUE(WaitUntil([&] { return opened->turns() < 0.4; }, 1000));
  opened->setExpanded(true);
  ASSERT_TRUE(WaitUntil([&] { return opened->turns() == 0.5; }, 1000));
  closed->setExpanded(false);
  ASSERT_TRUE(WaitUntil([&] { return closed->turns() == 0; }, 1000));
}

TEST_F(Effects, AnEntranceAnimatesOnceOrShowsAtOnceWithoutAnimations) {
  for (bool animations : {true, false}) {
    SCOPED_TRACE(animations);
    Animations(animations);
    auto* label = Gtk::make_managed<Gtk::Label>("entering");
    auto* enter = Gtk::make_managed<FadeScaleEnterBox>(*label);
    EXPECT_DOUBLE_EQ(enter->opacity(), 0);
    EXPECT_DOUBLE_EQ(enter->scale(), 0.7);
    box_->append(*enter);
    Show();
    if (animations) {
      ASSERT_TRUE(WaitUntil([&] { return enter->scale() > 0.7 && enter->scale() < 1; }, 1000));
      ASSERT_TRUE(WaitUntil([&] { return enter->scale() == 1; }, 1000));
    }
    EXPECT_DOUBLE_EQ(enter->opacity(), 1);
    EXPECT_DOUBLE_EQ(enter->scale(), 1);
    // Shown again: it does not play again.
    enter->set_visible(false);
    Pump(20);
    // This maps the widget a second time. A replay would last 300 ms, so with animations on its
    // scale would still be below 1 after the 50 ms.
    enter->set_visible(true);
    Pump(50);
    EXPECT_DOUBLE_EQ(enter->scale(), 1);
    box_->remove(*enter);
  }
}

TEST_F(Effects, SwitchersCrossFadeANewKeyAndReplaceTheSameKeyInPlace) {
  const SwitchKind kinds[] = {SwitchKind::fadeThrough, SwitchKind::fadeScale, SwitchKind::fadeRotationScale};
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  box_->append(*row);
  Show();
  for (SwitchKind kind : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto* switcher = Gtk::make_managed<SwitcherBox>(kind);
    row->append(*switcher);
    switcher->setChild(*Gtk::make_managed<Gtk::Label>("1 B/s"), "speed");
    EXPECT_EQ(switcher->layers(), 1u);
    EXPECT_DOUBLE_EQ(switcher->currentBox()->opacity(), 1);  // the first child shows as is
    auto* same = Gtk::make_managed<Gtk::Label>("2 B/s");
    // The key matches the shown layer, so setChild swaps the widget inside that layer and adds
    // none.
    switcher->setChild(*same, "speed");
    EXPECT_EQ(switcher->layers(), 1u);
    EXPECT_EQ(switcher->current(), same);
    auto* other = Gtk::make_managed<Gtk::Label>("offline");
    switcher->setChild(*other, "status");
    EXPECT_EQ(switcher->layers(), 2u);
    EXPECT_EQ(switcher->current(), other);
    // setChild applies progress 0 to the new layer itself, so the start of the fade can be read
    // without waiting for a frame.
    EXPECT_LT(switcher->currentBox()->opacity(), 1);
    // The end of the cross-fade, however slowly a busy machine draws its frames.
    ASSERT_TRUE(WaitUntil([&] { return switcher->layers() == 1; }, 10000));
    EXPECT_DOUBLE_EQ(switcher->currentBox()->opacity(), 1);
    // Sums such as 0.92 + 0.08 * 1 can miss 1 by a rounding error.
    EXPECT_NEAR(switcher->currentBox()->scale(), 1, 1e-9);
    // Without animations the change is immediate.
    Animations(false);
    switcher->setChild(*Gtk::make_managed<Gtk::Label>("online"), "online");
    // The outgoing animation ends at once, but its layer is dropped from an idle callback, which
    // needs the loop to run.
    Pump(30);
    EXPECT_EQ(switcher->layers(), 1u);
    EXPECT_DOUBLE_EQ(switcher->currentBox()->opacity(), 1);
    Animations(true);
  }
}

TEST_F(Effects, ASwitcherRemovedBeforeItsOutgoingChildIsDroppedIsNotReachedAfterwards) {
  Show();
  Animations(false);  // the outgoing child's drop is then scheduled at once
  auto* switcher = Gtk::make_managed<SwitcherBox>(SwitchKind::fadeThrough);
  bool gone = false;
  g_object_weak_ref(
      G_OBJECT(switcher->gobj()), [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }, &gone);
  box_->append(*switcher);
  switcher->setChild(*Gtk::make_managed<Gtk::Label>("1 B/s"), "speed");
  switcher->setChild(*Gtk::make_managed<Gtk::Label>("offline"), "status");
  // The box held the last reference to the managed switcher, so this frees it while its drop is
  // still waiting in the loop.
  box_->remove(*switcher);
  // If the switcher were still alive, the pump below would prove nothing.
  ASSERT_TRUE(gone);
  // The scheduled drop runs now, and must not touch the freed switcher (AddressSanitizer).
  Pump(50);
}

TEST_F(Effects, TheDraggedCopyIsMarkedAndLiftedAndTheRowsInTheListAreNot) {
  auto* staying = Gtk::make_managed<Gtk::Label>("staying");
  auto* dragged = Gtk::make_managed<Gtk::Label>("dragged");
  auto* copy = Gtk::make_managed<ProxyDecorator>(*dragged);
  box_->append(*staying);
  box_->append(*copy);
  EXPECT_TRUE(ProxyDecorator::IsDragged(*dragged));
  EXPECT_FALSE(ProxyDecorator::IsDragged(*staying));
  // A lift of 2 is clamped to 1, giving 1 + 0.02 = 1.02; at 0.5 the ease-in-out curve is at its
  // half, giving 1.01.
  const struct { double lift, scale; } cases[] = {{0, 1}, {0.5, 1.01}, {1, 1.02}, {2, 1.02}};
  for (const auto& c : cases) {
    copy->setLift(c.lift);
    EXPECT_NEAR(copy->scale(), c.scale, 1e-9) << c.lift;
  }
}

#ifdef ZELK_HAVE_XTEST
TEST_F(Effects, ALongPressShrinksTheTileAndCallsBackAndATapDoesNothing) {
  int presses = 0;
  auto* tile = Gtk::make_managed<Gtk::Label>("primary colour");
  tile->set_size_request(200, 100);
  auto* detector = Gtk::make_managed<EffectGestureDetector>(*tile, [&] { ++presses; });
  box_->append(*detector);
  Show();
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  int wx = 0, wy = 0;
  ::Window child;
  // XTest moves the pointer in root window coordinates, so the window's origin is looked up first;
  // (100, 50) from there lies inside the tile.
  XTranslateCoordinates(x, gdk_x11_surface_get_xid(window_->get_surface()->gobj()), DefaultRootWindow(x), 0, 0, &wx,
                        &wy, &child);
  XTestFakeMotionEvent(x, -1, wx + 100, wy + 50, 0);
  XFlush(x);
  Pump(50);
  // A tap.
  XTestFakeButtonEvent(x, 1, true, 0);
  XTestFakeButtonEvent(x, 1, false, 0);
  XFlush(x);
  // Longer than GTK's default long-press time of 500 ms, so a press counted by mistake would have
  // shown.
  Pump(600);
  EXPECT_EQ(presses, 0);
  EXPECT_DOUBLE_EQ(detector->scale(), 1);
  // Held down.
  XTestFakeButtonEvent(x, 1, true, 0);
  XFlush(x);
  ASSERT_TRUE(WaitUntil([&] { return presses == 1; }, 2000));
  ASSERT_TRUE(WaitUntil([&] { return detector->scale() == EffectGestureDetector::kPressedScale; }, 1000));
  XTestFakeButtonEvent(x, 1, false, 0);
  XFlush(x);
  ASSERT_TRUE(WaitUntil([&] { return detector->scale() == 1; }, 1000));
  // The release ends the gesture, which restores the scale without calling back again.
  EXPECT_EQ(presses, 1);
}
#endif

}  // namespace
}  // namespace zelk::app::widgets
