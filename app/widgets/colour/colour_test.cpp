/*
 * Checks the colour variants and the pure black switch on hand-picked colours. Where components
 * come out of plain mixing or copying the colours are compared exactly; after a trip through HSL
 * the lightness is compared within 1e-9, because the conversion rounds.
 */
#include "app/widgets/colour/colour.h"

#include <gtest/gtest.h>

#include <cmath>

#include "app/widgets/colour/scheme.h"

namespace zelk::app::colour {
namespace {

double Lightness(const Color& c) { return (std::max({c.r, c.g, c.b}) + std::min({c.r, c.g, c.b})) / 2; }

TEST(ColorVariants, HexWritesTwoUpperCaseDigitsPerComponentWithoutAlpha) {
  // The alphas 0x00 and 0x80 would show up in the text if Hex did not mask them, and 0x0A checks
  // that leading zeros are kept.
  struct Case {
    uint32_t argb;
    const char* hex;
  } cases[] = {{0x00FF0000, "#FF0000"}, {0xFF0A0B0C, "#0A0B0C"}, {0x80ABCDEF, "#ABCDEF"}, {0xFF000000, "#000000"}};
  for (const auto& c : cases) EXPECT_EQ(Hex(Color::FromArgb(c.argb)), c.hex);
}

TEST(ColorVariants, OpacitiesReplaceTheAlpha) {
  Color c = Color{0.1, 0.2, 0.3, 0.2};
  EXPECT_DOUBLE_EQ(c.opacity50().a, 0.5);
  EXPECT_DOUBLE_EQ(c.opacity0().a, 0);
  EXPECT_DOUBLE_EQ(c.opacity38().a, 0.38);
  EXPECT_DOUBLE_EQ(c.opacity80().r, 0.1);
}

TEST(ColorVariants, DarkenLowersLightnessAndStopsAtZero) {
  // 0.03 - 0.05 would be -0.02, so this colour reaches the clamp while `mid` stays clear of it.
  Color nearBlack{0.06, 0.0, 0.0, 1};  // lightness 0.03
  Color d = Darken(nearBlack);
  EXPECT_NEAR(Lightness(d), 0.0, 1e-9);
  Color mid = Color::FromArgb(0xFF6750A4);
  EXPECT_NEAR(Lightness(Darken(mid)), Lightness(mid) - 0.05, 1e-9);
}

TEST(ColorVariants, BlendDarkenGoesToWhiteInDarkAndBlackInLight) {
  Color c{0.2, 0.4, 0.6, 1};
  EXPECT_EQ(BlendDarken(c, true, 0), c);
  EXPECT_EQ(BlendDarken(c, true, 1), (Color{1, 1, 1, 1}));
  EXPECT_EQ(BlendDarken(c, false, 1), (Color{0, 0, 0, 1}));
}

TEST(ColorVariants, PureBlackReplacesTheSurfaceOnlyWhenAsked) {
  ColorScheme dark = ColorScheme::FromSeed(0xFF6750A4, SchemeVariant::tonalSpot, true);
  EXPECT_EQ(ToPureBlack(dark, false), dark);
  ColorScheme black = ToPureBlack(dark, true);
  EXPECT_EQ(black.surface.argb(), 0xFF000000u);
  // The expected value is taken from the unmodified scheme, so darkening twice would fail here.
  EXPECT_EQ(black.surfaceContainer, Darken(dark.surfaceContainer));
  EXPECT_EQ(black.primary, dark.primary);
}

}  // namespace
}  // namespace zelk::app::colour
