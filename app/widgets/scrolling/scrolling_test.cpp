/*
 * Tests the scrolling code at two levels. The geometry and physics tests run tables of plain
 * numbers through the functions and need no window. The ScrollingOnScreen tests build a real
 * window with a list of rows, wait for its layout, and then check the adjustment and the pill as
 * data arrives or input is sent. The steps that fake pointer input are compiled only where
 * ZELK_HAVE_XTEST is defined.
 */
#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/init.h>
#include <gtkmm/label.h>
#include <gtkmm/scrollbar.h>
#include <gtkmm/window.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>

#include <gtkmm/adjustment.h>
#include <pango/pangocairo.h>

#include "app/widgets/context/context.h"
#include "app/widgets/scrolling/scroll_aids.h"
#include "app/widgets/scrolling/scroll_geometry.h"
#include "app/widgets/scrolling/scroll_physics.h"
#include "app/widgets/testing/display_test_setup.h"

#include "app/widgets/testing/xlib.h"
#ifdef ZELK_HAVE_XTEST
#include "app/widgets/testing/x_pointer_testing.h"
#endif

namespace zelk::app::widgets {
namespace {

TEST(ScrollGeometry, TheThumbAndThePillAlongTheTrack) {
  // 1000 of content in a 400 viewport on a 400 track: the thumb is 400 × 400/1000 = 160 long.
  const double height = 400;
  // The thumb of 160 can travel 400 − 160 = 240, so half way its centre is 0.5 × 240 + 80 = 200.
  // The pill's centre may lie from 10 to 400 − 8 − 10 = 382, which leaves the thumb centres in
  // this table unchanged.
  const struct {
    const char* what;
    ScrollPosition position;
    ScrollLayout layout;
    double thumbCenter;
    std::optional<double> pill;  // a 20 high pill, no bottom inset
  } cases[] = {
      {"reversed at offset 0: the bottom end", {0, 0, 600, 400}, ScrollLayout::reversed, 320, 320},
      {"reversed at the greatest offset: the top", {600, 0, 600, 400}, ScrollLayout::reversed, 80, 80},
      {"reversed half way", {300, 0, 600, 400}, ScrollLayout::reversed, 200, 200},
      {"normal at offset 0: the top", {0, 0, 600, 400}, ScrollLayout::normal, 80, 80},
      {"normal at the greatest offset", {600, 0, 600, 400}, ScrollLayout::normal, 320, 320},
      {"past the end counts as the end", {700, 0, 600, 400}, ScrollLayout::normal, 320, 320},
      {"content that fits: no pill", {0, 0, 0, 400}, ScrollLayout::reversed, 200, std::nullopt},
      // A long list: the thumb keeps 48; its centre 24 from either end of the track.
      {"long list at the top", {0, 0, 100000, 400}, ScrollLayout::normal, 24, 24},
      {"long list at the bottom", {100000, 0, 100000, 400}, ScrollLayout::normal, 376, 376},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(ThumbCenter(c.position, {}, height, c.layout), c.thumbCenter, 1e-9);
    auto pill = PillCenter(c.position, {}, height, 0, 20, c.layout);
    // Stops the case when one side has a pill and the other has none, so both optionals hold a
    // value where they are read below.
    ASSERT_EQ(pill.has_value(), c.pill.has_value());
    if (pill) EXPECT_NEAR(*pill, *c.pill, 1e-9);
  }
}

TEST(ScrollGeometry, ThePillStaysBetweenTheTopAndTheAvailableHeight) {
  // Both positions have the smallest thumb, 48 long, with centres at 376 and 24. The pill's own
  // limits therefore decide the results: 24 is raised to 30, and 376 is lowered to 290.
  const ScrollPosition bottom{100000, 0, 100000, 400};
  const ScrollPosition top{0, 0, 100000, 400};
  // A 60 high pill: never closer than 30 to the top.
  EXPECT_NEAR(*PillCenter(top, {}, 400, 0, 60, ScrollLayout::normal), 30, 1e-9);
  // A bottom inset of 72: available 400 − 72 − 8 = 320, so the centre stays at 320 − 30.
  EXPECT_NEAR(*PillCenter(bottom, {}, 400, 72, 60, ScrollLayout::normal), 290, 1e-9);
  // Less room than a pill: its centre stays half a pill down.
  EXPECT_NEAR(*PillCenter(bottom, {}, 400, 390, 60, ScrollLayout::normal), 30, 1e-9);
  // Track padding takes from the track and from the content: 64 at the top of a reversed list at
  // its greatest offset leaves a track of 336 and a thumb of 336 × 336 / 936.
  EXPECT_NEAR(ThumbCenter({600, 0, 600, 400}, {64, 0}, 400, ScrollLayout::reversed), 64 + 336.0 * 336 / 936 / 2, 1e-9);
  // 150 of a range of 600 is a quarter.
  EXPECT_NEAR(ScrollFraction({150, 0, 600, 400}), 0.25, 1e-12);
  EXPECT_TRUE(IsAtEnd({600, 0, 600, 400}));
  // The end is matched to within 1e-10, so half a pixel short does not count.
  EXPECT_FALSE(IsAtEnd({599.5, 0, 600, 400}));
}

TEST(ScrollGeometry, DataChangesThatAskForTheEnd) {
  const std::vector<std::string> a{"1", "2"};
  const struct {
    std::vector<std::string> before, after;
    bool changed;
  } cases[] = {
      {{"1", "2"}, {"1", "2"}, false},
      {{"1", "2"}, {"1", "2", "3"}, true},
      {{"1", "2"}, {"0", "2"}, false},  // only the last item counts
      {{"1", "2"}, {"1", "3"}, true},
      {{}, {}, false},
      {{}, {"1"}, true},
  };
  // The two vectors of a case are separate objects, so these compare length and last item; the
  // call after the loop passes one object twice and takes the early return.
  for (const auto& c : cases) EXPECT_EQ(DataSourceChanged(c.before, c.after), c.changed) << c.after.size();
  EXPECT_FALSE(DataSourceChanged(a, a));
}

using testing::Pump;
using testing::WaitUntil;

TEST(ScrollPhysics, WhatAReleaseDoesNext) {
  // 0..600 of offsets; the tolerance is 20 pixels per second.
  enum Next { none, settle, fling };
  const struct {
    const char* what;
    double pixels, velocity;
    Next next;
    double at;  // the boundary settled on
  } cases[] = {
      {"past the end settles on the end at once", 650, 800, settle, 600},
      {"past the end, moving back, still settles on the end", 650, -800, settle, 600},
      {"before the start settles on the start", -30, -800, settle, 0},
      {"too slow to fling", 300, 19, none, 0},
      {"too slow the other way", 300, -19, none, 0},
      {"pushing against the end it sits at", 600, 800, none, 0},
      {"pushing against the start it sits at", 0, -800, none, 0},
      {"away from the end", 600, -800, fling, 0},
      {"away from the start", 0, 800, fling, 0},
      {"in the middle", 300, 21, fling, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Ballistic b = ClampingBallistic({c.pixels, 0, 600, 400}, c.velocity);
    // The enumerators stand in the order of the alternatives in Ballistic, so the variant's index
    // can be compared with them directly. Reordering either one breaks this.
    ASSERT_EQ(static_cast<int>(b.index()), static_cast<int>(c.next));
    if (c.next == settle) EXPECT_EQ(std::get<SettleAt>(b).boundary, c.at);
    // A fling has to start exactly where the list was let go, or the first frame would jump.
    if (c.next == fling) EXPECT_EQ(std::get<ClampingFling>(b).x(0), c.pixels);
  }
}

TEST(ScrollPhysics, AFlingStartsAtTheReleaseSpeedAndSlowsToRest) {
  const struct {
    double velocity, duration, distance;
  } cases[] = {{1000, 0.55518, 235.426}, {-1000, 0.55518, -235.426}, {5000, 1.81578, 3849.93}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.velocity);
    const ClampingFling f(100, c.velocity);
    EXPECT_NEAR(f.duration(), c.duration, 1e-4);
    EXPECT_NEAR(f.end() - 100, c.distance, 1e-2);
    EXPECT_DOUBLE_EQ(f.x(0), 100);
    EXPECT_DOUBLE_EQ(f.dx(0), c.velocity);
    // The speed falls all the way and the position never passes its resting place.
    double last = f.x(0), speed = std::abs(f.dx(0));
    // Running 0.2 s past the duration also covers the times at which the fling must stay at rest.
    for (double t = 0.01; t < f.duration() + 0.2; t += 0.01) {
      EXPECT_LE(std::abs(f.dx(t)), speed + 1e-9);
      // Multiplying by the velocity makes one check serve both directions: a step the same way as
      // the release gives a positive product.
      EXPECT_GE((f.x(t) - last) * c.velocity, -1e-9) << t;
      speed = std::abs(f.dx(t));
      last = f.x(t);
    }
    EXPECT_TRUE(f.done(f.duration()));
    EXPECT_FALSE(f.done(f.duration() * 0.99));
    EXPECT_DOUBLE_EQ(f.x(f.duration() + 1), f.end());
    // At the full duration the base of the power is 0, so the speed is exactly 0 and needs no
    // tolerance.
    EXPECT_EQ(f.dx(f.duration()), 0);
  }
  // A faster release goes farther.
  EXPECT_GT(ClampingFling(0, 3000).end(), ClampingFling(0, 2000).end());
}

// A 320 by 400 window whose scroller holds a column of rows 40 high. SetUp() builds the widgets,
// but a test has to call Show() with the scroller, or with a widget wrapped around it, before
// positions mean anything. The raw pointers are to managed widgets, which belong to their parents
// once added; the window is the one object owned here.
class ScrollingOnScreen : public ::testing::Test {
 protected:
  // No Gtk::Application is created here, so gtkmm's type wrappers are set up by hand before the
  // first widget.
  static void SetUpTestSuite() { Gtk::init_gtkmm_internals(); }
  void SetUp() override {
    PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
    PublishTheme(ColorScheme::FromSeed(kDefaultSeed, colour::SchemeVariant::tonalSpot, false), 1.0, context);
    // Creating the context gave this function a reference, which it drops once the theme is
    // published.
    g_object_unref(context);
    window_ = std::make_unique<Gtk::Window>();
    window_->set_decorated(false);
    window_->set_default_size(320, 400);
    scroller_ = Gtk::make_managed<Gtk::ScrolledWindow>();
    // A scrollbar that is always there and takes its own space gives the drag test a fixed target.
    scroller_->set_overlay_scrolling(false);
    scroller_->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::ALWAYS);
    column_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    scroller_->set_child(*column_);
    // 30 rows of 40 make 1200 of content, so in a height of 400 the greatest offset is 800.
    for (int i = 0; i < 30; ++i) Append();
  }
  void Show(Gtk::Widget& root) {
    window_->set_child(root);
    window_->present();
    // Presenting a window does not lay it out at once, so this waits until the scroller has its
    // height and a range to scroll.
    ASSERT_TRUE(WaitUntil([&] { return scroller_->get_height() == 400 && PositionOf(*scroller_).maxExtent > 0; }));
  }
  void TearDown() override {
    window_->destroy();
    window_.reset();
    Pump(30);
  }
  void Append() {
    auto* row = Gtk::make_managed<Gtk::Label>("line " + std::to_string(lines_.size()));
    row->set_size_request(-1, 40);
    column_->append(*row);
    // The number added is the row's index, so each append changes both the length and the last
    // item that ScrollToEndBox compares.
    lines_.push_back(lines_.size());
  }
  double Value() { return scroller_->get_vadjustment()->get_value(); }
  bool AtEnd() { return IsAtEnd(PositionOf(*scroller_)); }

  std::unique_ptr<Gtk::Window> window_;
  Gtk::ScrolledWindow* scroller_ = nullptr;
  Gtk::Box* column_ = nullptr;
  std::vector<size_t> lines_;
};

TEST_F(ScrollingOnScreen, AListKeptAtItsEndFollowsNewLinesUntilTheUserScrollsAway) {
  int cancels = 0;
  // The box refers to the scroller and is local to the test, so it is gone before TearDown()
  // destroys the window.
  ScrollToEndBox<size_t> box(*scroller_, [&] { ++cancels; });
  Show(*scroller_);
  box.setData(lines_, true);  // the first data: nothing scrolls
  Pump(300);
  EXPECT_EQ(Value(), 0);
  box.setData(lines_, true);  // the same length and last line: nothing scrolls
  Pump(300);
  EXPECT_EQ(Value(), 0);
  Append();
  box.setData(lines_, true);
  // Seeing the animation run first shows that the end is reached by scrolling and not by a direct
  // jump.
  ASSERT_TRUE(WaitUntil([&] { return box.scrolling(); }, 500));
  ASSERT_TRUE(WaitUntil([&] { return AtEnd() && !box.scrolling(); }, 1000));
  // The added row makes 31 × 40 = 1240 of content, so the end has moved from 800 to 840.
  EXPECT_EQ(PositionOf(*scroller_).maxExtent, 31 * 40 - 400);
  // Not enabled: new lines leave the position alone; enabled again, it goes to the end.
  scroller_->get_vadjustment()->set_value(100);
  Append();
  // This call also records the new line. The next one passes the same data, so it scrolls only
  // because the box has just been enabled.
  box.setData(lines_, false);
  Pump(400);
  EXPECT_EQ(Value(), 100);
  box.setData(lines_, true);
  ASSERT_TRUE(WaitUntil([&] { return AtEnd() && !box.scrolling(); }, 1000));
#ifdef ZELK_HAVE_XTEST
  // The wheel turned up over the list is the user scrolling away.
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XTestFakeMotionEvent(x, -1, 150, 200, 0);
  // X reports the wheel as buttons, 4 for up and 5 for down; a press and a release make one notch.
  XTestFakeButtonEvent(x, 4, true, 0);
  XTestFakeButtonEvent(x, 4, false, 0);
  XFlush(x);
  EXPECT_TRUE(WaitUntil([&] { return cancels == 1; }));
  // The wheel handler reports the turn without consuming it, so the list has also left its end.
  EXPECT_LT(Value(), PositionOf(*scroller_).maxExtent);
#endif
}

#ifdef ZELK_HAVE_XTEST
TEST_F(ScrollingOnScreen, DraggingTheScrollbarShowsTheHintBesideTheThumbUntilHalfASecondAfter) {
  // The hint is the fraction as a whole percentage, which lets the test work out the expected text
  // from the position.
  auto* floating = Gtk::make_managed<FloatingScrollbar>(*scroller_, [](double fraction) {
    return std::optional<std::string>(std::to_string(static_cast<int>(std::lround(fraction * 100))) + " %");
  });
  Show(*floating);
  Gtk::Scrollbar* bar = scroller_->get_vscrollbar();
  graphene_rect_t r;
  ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(bar->gobj()), GTK_WIDGET(window_->gobj()), &r));
  // The middle of the scrollbar's width, in the window's coordinates.
  const int x0 = static_cast<int>(r.origin.x + r.size.width / 2);
  testing::XPointer pointer(window_->gobj());
  Display* x = pointer.display();
  auto move = [&](int px, int py) { pointer.move(px, py, 40); };
  // A wheel turn moves the list but is no drag: no pill.
  move(150, 200);
  XTestFakeButtonEvent(x, 5, true, 0);
  XTestFakeButtonEvent(x, 5, false, 0);
  XFlush(x);
  ASSERT_TRUE(WaitUntil([&] { return Value() > 0; }));
  EXPECT_FALSE(floating->pillShown());
  // Back at the top, the thumb is under the point at 20 where the press comes next.
  scroller_->get_vadjustment()->set_value(0);
  // Held on the thumb and dragged down.
  move(x0, 20);
  XTestFakeButtonEvent(x, 1, true, 0);
  XFlush(x);
  Pump(40);
  // The drag goes down in steps of 20, so the list gets several value changes while the button is
  // held.
  for (int y = 30; y <= 150; y += 20) move(x0, y);
  ASSERT_TRUE(WaitUntil([&] { return floating->pillShown() && Value() > 100; }));
  Pump(60);
  const ScrollPosition p = PositionOf(*scroller_);
  // The expected text comes from the position actually reached, so the test does not depend on how
  // far the scrollbar moves the list for each pixel.
  EXPECT_EQ(floating->hint().get_text().raw(),
            std::to_string(static_cast<int>(std::lround(ScrollFraction(p) * 100))) + " %");
  graphene_rect_t pill;
  ASSERT_TRUE(gtk_widget_compute_bounds(floating->pill().gobj(), GTK_WIDGET(floating->gobj()), &pill));
  // Place() rounds the pill's margin to a whole pixel, so the centre may be off by a fraction.
  EXPECT_NEAR(pill.origin.y + pill.size.height / 2, *PillCenter(p, {}, 400, 0, pill.size.height, ScrollLayout::normal),
              1.0);
  // The pill is aligned to the right edge of the 320 wide window, less its end margin of 12.
  EXPECT_NEAR(pill.origin.x + pill.size.width, 320 - 12, 0.5);
  // Released: it stays a moment, then goes.
  XTestFakeButtonEvent(x, 1, false, 0);
  XFlush(x);
  Pump(250);
  // The release has started the hide timer but kHideMillis has not passed, so the pill is still
  // up.
  EXPECT_TRUE(floating->pillShown());
  EXPECT_TRUE(WaitUntil([&] { return !floating->pillShown(); }, 1000));
}
#endif

}  // namespace
}  // namespace zelk::app::widgets
