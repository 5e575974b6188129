// Colour schemes from a seed, and which seed the store's schemes take.
#include <gtest/gtest.h>

#include "app/providers/color_scheme.h"
#include "app/providers/color_scheme_state.h"
#include "app/providers/config_state.h"
#include "app/providers/dynamic_color.h"

namespace zelk::app {
namespace {

using ui::store::Container;

// Takes the shorter way round the circle: 350 and 10 differ by 340, which gives 20.
double HueDistance(double a, double b) {
  const double d = std::fabs(a - b);
  return std::min(d, 360 - d);
}

bool Grey(Argb c) { return (c >> 16 & 0xFF) == (c >> 8 & 0xFF) && (c >> 8 & 0xFF) == (c & 0xFF); }

TEST(ColorScheme, RolesTakeTheirTonesByBrightnessAndKeepTheSeedsHue) {
  constexpr Argb kSeed = 0xFF1976D2;
  const double seedHue = LchOf(kSeed).h;
  const ColorScheme light = colorSchemeFromSeed(kSeed, Brightness::light, SchemeVariant::tonalSpot);
  const ColorScheme dark = colorSchemeFromSeed(kSeed, Brightness::dark, SchemeVariant::tonalSpot);
  struct Case {
    Argb color;
    double tone;
  } cases[] = {
      {light.primary, 40},       {light.onPrimary, 100}, {light.primaryContainer, 90},
      {light.surface, 98},       {light.onSurface, 10},  {dark.primary, 80},
      {dark.onPrimary, 20},      {dark.surface, 6},      {dark.surfaceContainerHighest, 22},
      {dark.inversePrimary, 40},
  };
  // Rounding each channel to a byte moves the lightness a little, hence the tolerance of 0.6
  // around the requested tone.
  for (const auto& k : cases) EXPECT_NEAR(LchOf(k.color).l, k.tone, 0.6) << std::hex << k.color;
  EXPECT_LT(HueDistance(LchOf(light.primary).h, seedHue), 3);
  EXPECT_LT(HueDistance(LchOf(dark.primaryContainer).h, seedHue), 3);
  // The tonal spot tertiary is turned by 60 degrees, and the limit of 50 leaves room for byte
  // rounding.
  EXPECT_GT(HueDistance(LchOf(light.tertiary).h, seedHue), 50);
  EXPECT_EQ(light.surfaceTint, light.primary);
  EXPECT_EQ(light.shadow, 0xFF000000u);
  EXPECT_EQ(light.brightness, Brightness::light);
  // The error colours do not follow the seed.
  EXPECT_EQ(light.error, colorSchemeFromSeed(0xFF00FF00, Brightness::light, SchemeVariant::tonalSpot).error);
}

TEST(ColorScheme, VariantsShapeChromaWithinTheGamut) {
  const ColorScheme mono = colorSchemeFromSeed(0xFFE91E63, Brightness::light, SchemeVariant::monochrome);
  // All monochrome palettes have chroma 0, so the three channels must come out equal whatever the
  // seed's hue.
  EXPECT_TRUE(Grey(mono.primary) && Grey(mono.tertiary) && Grey(mono.surface));
  // A chroma no colour of the tone has is cut to the gamut's edge; the tone stays.
  const ColorScheme vivid = colorSchemeFromSeed(0xFFE91E63, Brightness::dark, SchemeVariant::vibrant);
  // The vibrant primary asks for chroma 200, which has to be cut, and this checks that the cut
  // leaves tone 80 in place.
  EXPECT_NEAR(LchOf(vivid.primary).l, 80, 0.6);
  const ColorScheme calm = colorSchemeFromSeed(0xFFE91E63, Brightness::dark, SchemeVariant::neutral);
  // The neutral primary asks for only 12, so even the reduced vibrant chroma must be larger.
  EXPECT_GT(LchOf(vivid.primary).c, LchOf(calm.primary).c);
  // The content variant keeps the seed's own chroma, more than the tonal spot's.
  const ColorScheme content = colorSchemeFromSeed(0xFFE91E63, Brightness::light, SchemeVariant::content);
  const ColorScheme spot = colorSchemeFromSeed(0xFFE91E63, Brightness::light, SchemeVariant::tonalSpot);
  // The tonal spot primary is held to chroma 36 whatever the seed, while this seed's own chroma is
  // higher.
  EXPECT_GT(LchOf(content.primary).c, LchOf(spot.primary).c);
}

TEST(ColorSchemeState, TheSeedIsTheGivenColourThenTheEffectiveOneThenTheDesktops) {
  Container c;
  // The values land as accent, dark seed and light seed, as the expectations below show: light
  // takes 0xFF0000AA and dark 0xFFAA0000.
  c.notifier(dynamicColorProvider).setValue(DynamicColors{0xFF00AA00, 0xFFAA0000, 0xFF0000AA});
  auto scheme = [&](ColorSchemeRequest r) { return c.read(genColorSchemeProvider(r)); };
  // The theme's variant is left alone until the end of the test, so these comparisons also pin
  // content as its default.
  auto from = [](Argb seed, Brightness b) { return colorSchemeFromSeed(seed, b, SchemeVariant::content); };
  using B = Brightness;
  EXPECT_EQ(scheme({B::light, 0xFF123456, false}), from(0xFF123456, B::light));
  EXPECT_EQ(scheme({B::light, std::nullopt, false}), from(0xFF1976D2, B::light));  // the theme's default colour
  EXPECT_EQ(scheme({B::light, std::nullopt, true}), from(0xFF0000AA, B::light));
  EXPECT_EQ(scheme({B::dark, std::nullopt, true}), from(0xFFAA0000, B::dark));
  // With the primary colour cleared, a request that respects the configuration also falls through
  // to the desktop colours.
  c.notifier(themeSettingProvider).update([](const ThemeProps& t) {
    return CopyWith(t, [](ThemeProps& p) { p.primaryColor = std::nullopt; });
  });
  c.notifier(dynamicColorProvider).setValue(DynamicColors{0xFF00AA00, std::nullopt, std::nullopt});
  // Neither brightness has a seed of its own now, so the accent colour is what remains.
  EXPECT_EQ(scheme({B::dark, std::nullopt, false}), from(0xFF00AA00, B::dark));

  int changes = 0;
  auto sub =
      c.listen(genColorSchemeProvider({B::dark, std::nullopt, false}), [&](const auto*, const auto&) { ++changes; });
  c.notifier(themeSettingProvider).update([](const ThemeProps& t) {
    return CopyWith(t, [](ThemeProps& p) { p.pureBlack = !p.pureBlack; });
  });
  // The scheme takes the variant and the primary colour from the theme, so switching pure black
  // must not reach its listeners.
  EXPECT_EQ(changes, 0);
  c.notifier(themeSettingProvider).update([](const ThemeProps& t) {
    return CopyWith(t, [](ThemeProps& p) { p.schemeVariant = SchemeVariant::monochrome; });
  });
  // The count runs on from 0, so the variant change is announced exactly once.
  EXPECT_EQ(changes, 1);
  // The green accent is still the seed, but monochrome drops its chroma.
  EXPECT_TRUE(Grey(c.read(genColorSchemeProvider({B::dark, std::nullopt, false})).primary));
}

}  // namespace
}  // namespace zelk::app
