// The band's colour and the foreground rule on the cases that pin them.
#include <gtest/gtest.h>

#include "app/pages/auth_page_colors.h"

namespace zelk::app::pages {
namespace {

using colour::Color;

TEST(AuthPageColors, TheForegroundIsLightBelowALuminanceOf045) {
  EXPECT_FALSE(NeedsLightForeground({1, 1, 1, 1}));
  EXPECT_TRUE(NeedsLightForeground({0, 0, 0, 1}));
  // A grey whose luminance is 0.449.
  const double v = std::pow(0.449, 1 / 2.4) * 1.055 - 0.055;
  ASSERT_NEAR(colour::Luminance({v, v, v, 1}), 0.449, 1e-9);
  EXPECT_TRUE(NeedsLightForeground({v, v, v, 1}));
  const double w = std::pow(0.4501, 1 / 2.4) * 1.055 - 0.055;
  EXPECT_FALSE(NeedsLightForeground({w, w, w, 1}));
}

TEST(AuthPageColors, TheBandIsSaturatedAndDarkEnoughForWhite) {
  struct Case {
    Color seed;
    bool dark;
    double lightness;  // of the band
  } cases[] = {
      {{1, 1, 0, 1}, false, 0.23},  // yellow: 0.26 is too bright, one step down
      {{1, 1, 0, 1}, true, 0.22},
      {Color::FromArgb(0xFF1976D2), false, 0.26},
      {{0.5, 0.5, 0.5, 1}, false, 0.26},  // grey: hue 0, saturation raised to 0.55
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(colour::Hex(c.seed));
    const Color band = HeaderBackground(c.seed, c.dark);
    const colour::Hsl hsl = colour::ToHsl(band);
    EXPECT_NEAR(hsl.l, c.lightness, 0.005);
    EXPECT_GE(hsl.s, 0.55 - 0.01);
    EXPECT_LE(colour::Luminance(band), 0.18);
  }
  const colour::Hsl grey = colour::ToHsl(HeaderBackground({0.5, 0.5, 0.5, 1}, false));
  EXPECT_NEAR(grey.h, 0, 0.01);
  // Every seed on a coarse grid, both brightnesses: white reads on the band.
  for (int r = 0; r < 256; r += 51)
    for (int g = 0; g < 256; g += 51)
      for (int b = 0; b < 256; b += 51)
        for (bool dark : {false, true}) {
          const Color band = HeaderBackground({r / 255.0, g / 255.0, b / 255.0, 1}, dark);
          EXPECT_LE(colour::Luminance(band), 0.18) << r << "," << g << "," << b;
          EXPECT_TRUE(NeedsLightForeground(band));
        }
}

TEST(AuthPageColors, TheSeedIsTheChosenColourElseTheSchemesPrimary) {
  colour::ColorScheme scheme;
  scheme.primary = {0.1, 0.2, 0.3, 1};
  EXPECT_EQ(HeaderSeed(scheme, std::nullopt), scheme.primary);
  EXPECT_EQ(HeaderSeed(scheme, 0xFFFF0000).argb(), 0xFFFF0000u);
}

}  // namespace
}  // namespace zelk::app::pages
