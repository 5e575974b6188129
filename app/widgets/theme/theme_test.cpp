/*
 * Pins down the arithmetic of the theme: text style variants, derived colours and how many of them
 * are cached, lengths that follow the text scale, and the notch and interpolation of the input
 * border. The tests share no state: each builds its own style, theme or border and compares the
 * outcome with numbers worked out by hand or with a direct call to the blend function.
 */
#include <gtest/gtest.h>

#include "app/widgets/theme/common_theme.h"
#include "app/widgets/theme/input_border.h"
#include "app/widgets/theme/text_style.h"

namespace zelk::app::widgets {
namespace {

TEST(TextStyleVariants, LightKeepsAStyleWithoutColourWithoutColour) {
  TextStyle plain;
  EXPECT_FALSE(plain.toLight().color.has_value());
  EXPECT_FALSE(plain.toLighter().color.has_value());
  TextStyle red = plain.withColor(Color{1, 0, 0, 1});
  EXPECT_DOUBLE_EQ(red.toLight().color->a, 0.8);
  EXPECT_DOUBLE_EQ(red.toLighter().color->a, 0.6);
  EXPECT_EQ(plain.toBold().weight, 700);
  EXPECT_EQ(plain.toSoftBold().weight, 500);
  EXPECT_EQ(plain.toJetBrainsMono().family, "JetBrainsMono");
  EXPECT_DOUBLE_EQ(TextTheme{}.titleLarge.adjustSize(-4).size, 18);
}

TEST(CommonTheme, DerivedColoursAreComputedOnceAndBlendTowardTheScheme) {
  auto light = colour::ColorScheme::FromSeed(0xFF6750A4, colour::SchemeVariant::tonalSpot, false);
  CommonTheme theme(light, 1.0);
  // Nothing is derived up front: the count rises with the first request for a colour and stays put
  // when the same one is asked for again.
  EXPECT_EQ(theme.cachedColourCount(), 0u);
  Color a = theme.darken2SecondaryContainer();
  EXPECT_EQ(a, colour::BlendDarken(light.secondaryContainer, false, 0.2));
  EXPECT_EQ(theme.cachedColourCount(), 1u);
  EXPECT_EQ(theme.darken2SecondaryContainer(), a);
  EXPECT_EQ(theme.cachedColourCount(), 1u);
  EXPECT_EQ(theme.darken3PrimaryContainer(), colour::BlendDarken(light.primaryContainer, false, 0.3));
  EXPECT_EQ(theme.cachedColourCount(), 2u);
}

TEST(CommonTheme, TextScaledLengths) {
  struct Case {
    double scale, ap, mAp;
  } cases[] = {{1.0, 16, 16}, {2.0, 24, 16}, {0.5, 12, 12}};
  // The rows fit a length that takes half of the scale change: 16 * 1.5 = 24 at scale 2 and 16 *
  // 0.75 = 12 at 0.5. mAp shrinks likewise but does not grow past 16.
  for (const auto& c : cases) {
    CommonTheme theme(colour::ColorScheme{}, c.scale);
    EXPECT_DOUBLE_EQ(theme.ap(16), c.ap) << c.scale;
    EXPECT_DOUBLE_EQ(theme.mAp(16), c.mAp) << c.scale;
  }
}

TEST(AppInputBorder, NotchFollowsTheGapAndStaysInside) {
  AppInputBorder border;  // width 1, radius 16, gap padding 4
  Rect rect{0, 0, 200, 56};
  EXPECT_FALSE(border.notch(rect, 12.0, 40, 0, TextDirection::ltr).has_value());
  EXPECT_FALSE(border.notch(rect, std::nullopt, 40, 1, TextDirection::ltr).has_value());
  auto n = border.notch(rect, 12.0, 40, 1, TextDirection::ltr);
  ASSERT_TRUE(n);
  // The gap begins one padding before the start, 12 - 4 = 8, and is 40 + 2 * 4 = 48 wide when
  // fully open.
  EXPECT_DOUBLE_EQ(n->x, 0.5 + 8);
  EXPECT_DOUBLE_EQ(n->width, 48);
  EXPECT_DOUBLE_EQ(n->y, 0.5 - 1);
  EXPECT_DOUBLE_EQ(n->height, 16 + 2);
  auto nearEdge = border.notch(rect, 2.0, 40, 1, TextDirection::ltr);
  EXPECT_DOUBLE_EQ(nearEdge->x, 0.5);  // the start below the padding is the left edge
  // From right to left the start is the right end: 0.5 + 100 + 4 = 104.5. Half open, the gap is 48
  // * 0.5 = 24 wide, so its left edge is at 80.5.
  auto rtl = border.notch(rect, 100.0, 40, 0.5, TextDirection::rtl);
  EXPECT_DOUBLE_EQ(rtl->width, 24);
  EXPECT_DOUBLE_EQ(rtl->x, 0.5 + 100 + 4 - 24);
}

TEST(AppInputBorder, InterpolationFromNothingScales) {
  AppInputBorder border;
  AppInputBorder half = border.lerpFrom(std::nullopt, 0.5);
  EXPECT_DOUBLE_EQ(half.borderSide().width, 0.5);
  EXPECT_EQ(half.borderRadius(), AppRadius::all(8));
  EXPECT_DOUBLE_EQ(half.gapPadding(), 2);
  AppInputBorder wide(BorderSide{Color{0, 0, 0, 1}, 3}, AppRadius::all(4), 10);
  AppInputBorder mid = border.lerpTo(wide, 0.5);
  EXPECT_DOUBLE_EQ(mid.borderSide().width, 2);
  EXPECT_EQ(mid.borderRadius(), AppRadius::all(10));
  // Width and radius meet halfway, (1 + 3) / 2 and (16 + 4) / 2, but the padding is already the
  // target's 10, not 7.
  EXPECT_DOUBLE_EQ(mid.gapPadding(), 10);
  EXPECT_EQ(border.copyWith(BorderSide{Color{1, 0, 0, 1}, 2}).borderRadius(), border.borderRadius());
}

}  // namespace
}  // namespace zelk::app::widgets
