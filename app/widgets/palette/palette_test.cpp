// The colour picker and the scheme swatch on the virtual display, used with the X server's
// pointer: a drag on the hue slider moves the hue only, a tone tile sets the tone, each change
// writes one colour, and the ring follows the rounded tone. The pictures are kept under shots/.
#include <gtest/gtest.h>
#include <gtkmm/init.h>

#include "app/widgets/palette/palette.h"
#include "app/widgets/testing/main_loop_testing.h"
#include "app/widgets/testing/shot_testing.h"
// Last: Xlib's macros clash with names in the headers above.
#include "app/widgets/testing/window_testing.h"
#include "app/widgets/testing/x_pointer_testing.h"

namespace zelk::app::widgets {
namespace {

using app::testing::Pump;
using app::testing::WaitUntil;

TEST(PaletteLayout, TilesSwatchesAndTheRing) {
  EXPECT_EQ(ToneGridLayout(300), (WrapLayout{7, (300 - 6 * 8) / 7.0}));
  EXPECT_DOUBLE_EQ(ToneGridLayout(300).side, 36);
  EXPECT_EQ(SchemePreviewLayout(300).columns, 4);
  EXPECT_DOUBLE_EQ(SchemePreviewLayout(300).side, 69);
  EXPECT_EQ(ToneGridLayout(20).columns, 1);
  EXPECT_EQ(ToneGridLayout(2000).columns, 11);
  EXPECT_EQ(RingedTone(44.9), std::nullopt);
  EXPECT_EQ(RingedTone(49.6), 50);
  EXPECT_EQ(RingedTone(100), 100);
  // The extreme tones are black and white whatever the hue and chroma.
  for (double hue : {0.0, 120.0, 300.0}) {
    EXPECT_EQ(colour::SolveHct(hue, 80, 100) | 0xFF000000, 0xFFFFFFFFu) << hue;
    EXPECT_EQ(colour::SolveHct(hue, 80, 0) | 0xFF000000, 0xFF000000u) << hue;
  }
}

class PaletteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Gtk::init_gtkmm_internals(); }
  void SetUp() override { app::testing::PublishTestTheme(); }
  void TearDown() override {
    if (window_) window_->destroy();
    window_.reset();
    Pump(50);
  }
  std::unique_ptr<Gtk::Window> window_;
};

TEST_F(PaletteTest, TheHueSliderMovesTheHueOnlyAndATileSetsTheTone) {
  std::vector<colour::Argb> written;
  const colour::Argb start = 0xFF1976D2;
  const colour::Hct opened = colour::Hct::FromArgb(start);
  auto* palette = Gtk::make_managed<Palette>(
      start, "Preview",
      [](colour::Argb c) { return colour::ColorScheme::FromSeed(c, colour::SchemeVariant::tonalSpot, false); },
      [&](colour::Argb c) { written.push_back(c); });
  palette->set_size_request(250, -1);
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
  column->append(*palette);
  window_ = app::testing::PresentInWindow(*column, 300, 520);
  ASSERT_TRUE(window_);
  EXPECT_TRUE(written.empty()) << "opening writes nothing";
  app::testing::SaveShot(*column, ::zelk::app::testing::ShotDir(), "palette-opened");

  // A click at three quarters of the hue track: the hue becomes 270, chroma and tone stay.
  app::testing::PressAt(window_->gobj(), palette->hueSlider().gobj(), 0.75, 0.5);
  ASSERT_TRUE(WaitUntil([&] { return !written.empty(); }));
  EXPECT_NEAR(palette->hue(), 270, 2);
  EXPECT_DOUBLE_EQ(palette->chroma(), opened.chroma());
  EXPECT_DOUBLE_EQ(palette->tone(), opened.tone());
  EXPECT_EQ(written.back(), palette->color());
  EXPECT_NEAR(colour::Hct::FromArgb(written.back()).hue(), 270, 4);

  // The tile of tone 90: one more colour, of that tone.
  const size_t before = written.size();
  Gtk::Widget* tile = palette->toneGrid().get_child_at_index(9);
  ASSERT_TRUE(tile);
  app::testing::PressAt(window_->gobj(), tile->gobj());
  ASSERT_TRUE(WaitUntil([&] { return palette->tone() == 90; }));
  EXPECT_EQ(written.size(), before + 1);
  EXPECT_NEAR(colour::Hct::FromArgb(written.back()).tone(), 90, 1);
  Pump(100);
  app::testing::SaveShot(*column, ::zelk::app::testing::ShotDir(), "palette-tone-90");
}

TEST_F(PaletteTest, TheSchemeBoxShowsTheSchemesThreeColoursAndItsSelection) {
  const colour::ColorScheme scheme = colour::ColorScheme::FromSeed(0xFF795548, colour::SchemeVariant::tonalSpot, false);
  int pressed = 0;
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 16);
  Gtk::Widget* own = ColorSchemeBox(
      scheme, true, true, [&] { ++pressed; }, "#795548");
  Gtk::Widget* system = ColorSchemeBox(
      scheme, false, false, [&] { ++pressed; }, "Default");
  own->set_size_request(88, 88);
  system->set_size_request(88, 88);
  row->append(*own);
  row->append(*system);
  window_ = app::testing::PresentInWindow(*row, 240, 120);
  ASSERT_TRUE(window_);
  app::testing::SaveShot(*row, ::zelk::app::testing::ShotDir(), "scheme-boxes");
  app::testing::PressAt(window_->gobj(), system->gobj());
  EXPECT_TRUE(WaitUntil([&] { return pressed == 1; }));
}

}  // namespace
}  // namespace zelk::app::widgets
