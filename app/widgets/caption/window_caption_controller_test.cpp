// The caption state against a desktop without a display, and the geometry of the glyphs.
#include "app/widgets/caption/window_caption_controller.h"

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/widgets/caption/caption_glyph.h"
#include "app/window/fake_window_manager.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopUntil;
using ui::testing::RunSync;
using zelk::app::testing::FakeWindowManager;

// The fake starts pinned and full-screen but not maximised, so the first state, {true, false,
// true}, can only come from asking the window, as the test has fired no event yet.
TEST(WindowCaptionController, StartsFromTheWindowAndFollowsItsEvents) {
  FakeWindowManager wm;
  wm.alwaysOnTop = true;
  wm.fullScreen = true;
  WindowCaptionController controller(wm);
  std::vector<WindowCaptionState> seen;
  controller.SetListener([&](const WindowCaptionState& s) { seen.push_back(s); });
  ASSERT_TRUE(RunLoopUntil([&] { return controller.value() == WindowCaptionState{true, false, true}; }, 5s));

  // Full screen is left without unmaximising; the state follows the window's events.
  wm.maximized = true;
  // The window is both full-screen and maximised here. Only "unfullscreen" may be requested, and
  // isMaximized stays false because setting the fake's field sends no event.
  ASSERT_TRUE(*RunSync(controller.toggleMaximized()));
  EXPECT_EQ(wm.calls, std::vector<std::string>{"unfullscreen"});
  EXPECT_EQ(controller.value(), (WindowCaptionState{true, false, false}));
  wm.Fire(WindowEvent::maximize);
  EXPECT_TRUE(controller.value().isMaximized);
  ASSERT_TRUE(*RunSync(controller.toggleMaximized()));
  EXPECT_FALSE(controller.value().isMaximized);
  ASSERT_TRUE(*RunSync(controller.toggleMaximized()));
  EXPECT_TRUE(controller.value().isMaximized);
  EXPECT_EQ(wm.calls, (std::vector<std::string>{"unfullscreen", "unmaximize", "maximize"}));

  // The events are leaving full screen, the fired maximize, then the unmaximize and the maximize
  // of the two later toggles.
  EXPECT_EQ(seen.size(), 4u) << "one change per event";
  controller.dispose();
  EXPECT_FALSE(wm.hasListeners());
  // After dispose the controller is off the manager's list, so a further event reaches neither its
  // state nor the listener.
  const size_t before = seen.size();
  wm.Fire(WindowEvent::enterFullScreen);
  EXPECT_FALSE(controller.value().isFullScreen);
  EXPECT_EQ(seen.size(), before);
}

TEST(WindowCaptionController, ThePinShowsTheWindowsAnswerNotTheRequest) {
  struct Case {
    bool supported;
    std::vector<bool> pinnedAfterEachToggle;
  } cases[] = {
      {true, {true, false}},
      {false, {false, false}},
  };
  for (const auto& c : cases) {
    FakeWindowManager wm;
    wm.supportsAlwaysOnTop = c.supported;
    WindowCaptionController controller(wm);
    std::vector<bool> pinned;
    for (size_t i = 0; i < c.pinnedAfterEachToggle.size(); ++i) {
      // The request counts as successful in both cases, even where the window ignores it, so the
      // state read back afterwards is what tells them apart. With support the pin goes true, then
      // false; without it, it stays false twice.
      ASSERT_TRUE(*RunSync(controller.togglePin()));
      pinned.push_back(controller.value().isPinned);
    }
    EXPECT_EQ(pinned, c.pinnedAfterEachToggle) << c.supported;
    EXPECT_EQ(wm.alwaysOnTop, false) << "two toggles end where they began";
    // Unanswered requests ask for the same change again.
    EXPECT_EQ(wm.calls, (c.supported ? std::vector<std::string>{"above", "not-above"}
                                     : std::vector<std::string>{"above", "above"}));
  }
}

// A stroke 1 wide centred on 0.5 covers exactly pixel 0, and one centred on 9.5 covers pixel 9, so
// edges at 0.5 and 9.5 fill the 10 pixel box without blurring. The two squares of restore are 7
// wide and lie 2 pixels apart each way.
TEST(CaptionGlyph, StrokesSitOnHalfPixelsInsideTheBox) {
  using S = GlyphStroke;
  struct Case {
    CaptionGlyph glyph;
    std::vector<S> want;
  } cases[] = {
      {CaptionGlyph::minimize, {S{.at = {0.5, 5.5, 9.5, 5.5}}}},
      {CaptionGlyph::maximize, {S{.square = true, .at = {0.5, 0.5, 9.5, 9.5}}}},
      {CaptionGlyph::restore,
       {S{.square = true, .at = {2.5, 0.5, 9.5, 7.5}, .outsideOf = GlyphRect{0.5, 2.5, 7.5, 9.5}},
        S{.square = true, .at = {0.5, 2.5, 7.5, 9.5}}}},
      {CaptionGlyph::close,
       {S{.at = {0.5, 0.5, 9.5, 9.5}, .roundCaps = true}, S{.at = {9.5, 0.5, 0.5, 9.5}, .roundCaps = true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(CaptionGlyphStrokes(c.glyph), c.want) << int(c.glyph);
  // An odd box keeps the line on a whole pixel row.
  EXPECT_EQ(CaptionGlyphStrokes(CaptionGlyph::minimize, 11)[0].at.top, 5.5);
}

// The painted glyph covers the pixels its strokes name, and the back square of restore stays
// out of the front one.
TEST(CaptionGlyph, RestoreLeavesTheFrontSquareEmpty) {
  // A8 keeps one alpha byte per pixel and starts out cleared, so a byte above 0 means that a
  // stroke touched the pixel.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, 10, 10);
  cairo_t* cr = cairo_create(surface);
  PaintCaptionGlyph(cr, CaptionGlyph::restore);
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  // Rows can be padded, so y is multiplied by the stride and not by the width of 10.
  const int stride = cairo_image_surface_get_stride(surface);
  auto at = [&](int x, int y) { return int(data[y * stride + x]); };
  EXPECT_GT(at(5, 0), 128) << "the back square's top edge";
  EXPECT_GT(at(9, 4), 128) << "the back square's right edge";
  EXPECT_GT(at(0, 5), 128) << "the front square's left edge";
  EXPECT_GT(at(4, 9), 128) << "the front square's bottom edge";
  EXPECT_EQ(at(4, 5), 0) << "inside the front square";
  // The back square's left edge runs at x = 2.5, pixel column 2, and row 5 lies within the front
  // square's 2.5 to 9.5, so it is left out here.
  EXPECT_EQ(at(2, 5), 0) << "the back square's left edge, hidden by the front one";
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

}  // namespace
}  // namespace zelk::app
