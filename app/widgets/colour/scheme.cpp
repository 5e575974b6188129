/*
 * Derives a whole colour scheme from one seed colour. The seed is measured as HCT,
 * SchemePalettes::Of turns its hue into six palettes of fixed chroma according to the variant, and
 * FromSeed picks a tone from one of them for each role. Only the seed's hue is used, so two seeds
 * of the same hue but different chroma or tone give the same scheme. Dark and light schemes share
 * the palettes and differ in the tones.
 */
#include "app/widgets/colour/scheme.h"

#include <array>

namespace zelk::app::colour {
namespace {

// A hue turned by the rotation of the range the seed's hue falls in (ranges start at `hues`).
double RotatedHue(double hue, const std::array<double, 9>& hues, const std::array<double, 9>& rotations) {
  // The hue must be within one turn before the search, as the ranges cover 0 up to 360. With the
  // vibrant tables a hue of 50 falls in 41..61 and turns by 15 to 65 for the secondary palette;
  // with the expressive ones 350 turns by 45 to 395, which wraps to 35.
  hue = SanitizeDegrees(hue);
  for (size_t i = 0; i + 1 < hues.size(); ++i)
    if (hues[i] <= hue && hue < hues[i + 1]) return SanitizeDegrees(hue + rotations[i]);
  return hue;
}

// Nine starts make eight ranges, the final 360 only closing the last one. The ninth rotation in
// each table is therefore never read, but the arrays must keep equal lengths.
constexpr std::array<double, 9> kVibrantHues = {0, 41, 61, 101, 131, 181, 251, 301, 360};
constexpr std::array<double, 9> kVibrantSecondary = {18, 15, 10, 12, 15, 18, 15, 12, 12};
constexpr std::array<double, 9> kVibrantTertiary = {35, 30, 20, 25, 30, 35, 30, 25, 25};
constexpr std::array<double, 9> kExpressiveHues = {0, 21, 51, 121, 151, 191, 271, 321, 360};
constexpr std::array<double, 9> kExpressiveSecondary = {45, 95, 45, 20, 45, 90, 45, 45, 45};
constexpr std::array<double, 9> kExpressiveTertiary = {120, 120, 20, 45, 20, 15, 20, 120, 120};

// The tone of each role; the monochrome variant draws its accents in black and white.
struct Tones {
  double primary, onPrimary, primaryContainer, onPrimaryContainer;
  double secondary, onSecondary, secondaryContainer, onSecondaryContainer;
  double tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
  double onErrorContainer;
};

// The values are positional, four per accent in the order colour, on-colour, container,
// on-container, with onErrorContainer last. The dark row comes first in both choices.
// onErrorContainer is here because it depends on the variant as well: 10 in light monochrome but
// 30 in the other light schemes.
Tones AccentTones(bool monochrome, bool dark) {
  if (monochrome)
    return dark ? Tones{100, 10, 85, 0, 80, 10, 30, 90, 90, 10, 60, 0, 90}
                : Tones{0, 90, 25, 100, 40, 100, 85, 10, 25, 90, 49, 100, 10};
  return dark ? Tones{80, 20, 30, 90, 80, 20, 30, 90, 80, 20, 30, 90, 90}
              : Tones{40, 100, 90, 30, 40, 100, 90, 30, 40, 100, 90, 30, 30};
}

}  // namespace

// The match is exact and case-sensitive; an unknown name gives nullopt, so the caller chooses the
// fallback.
std::optional<SchemeVariant> SchemeVariantNamed(std::string_view name) {
  static constexpr std::pair<std::string_view, SchemeVariant> kNames[] = {
      {"tonalSpot", SchemeVariant::tonalSpot},   {"neutral", SchemeVariant::neutral},
      {"vibrant", SchemeVariant::vibrant},       {"expressive", SchemeVariant::expressive},
      {"monochrome", SchemeVariant::monochrome}, {"rainbow", SchemeVariant::rainbow},
      {"fruitSalad", SchemeVariant::fruitSalad}};
  for (const auto& [n, v] : kNames)
    if (n == name) return v;
  return std::nullopt;
}

SchemePalettes SchemePalettes::Of(const Hct& seed, SchemeVariant variant) {
  const double h = seed.hue();
  // The error palette has a hue of its own, so errors stay red whatever the seed or the variant,
  // monochrome included.
  const TonalPalette error(25, 84);
  switch (variant) {
    case SchemeVariant::tonalSpot:
      // Each pair is hue and chroma, in the order primary, secondary, tertiary, neutral, neutral
      // variant. Sums such as h + 60 may pass 360, and SolveHct wraps the hue it is given.
      return {{h, 36}, {h, 16}, {h + 60, 24}, {h, 6}, {h, 8}, error};
    case SchemeVariant::neutral:
      return {{h, 12}, {h, 8}, {h, 16}, {h, 2}, {h, 2}, error};
    case SchemeVariant::vibrant:
      return {{h, 200},
              {RotatedHue(h, kVibrantHues, kVibrantSecondary), 24},
              {RotatedHue(h, kVibrantHues, kVibrantTertiary), 32},
              {h, 10},
              {h, 12},
              error};
    case SchemeVariant::expressive:
      return {{h + 240, 40},
              {RotatedHue(h, kExpressiveHues, kExpressiveSecondary), 24},
              {RotatedHue(h, kExpressiveHues, kExpressiveTertiary), 32},
              {h + 15, 8},
              {h + 15, 12},
              error};
    case SchemeVariant::monochrome:
      return {{h, 0}, {h, 0}, {h, 0}, {h, 0}, {h, 0}, error};
    case SchemeVariant::rainbow:
      return {{h, 48}, {h, 16}, {h + 60, 24}, {h, 0}, {h, 0}, error};
    case SchemeVariant::fruitSalad:
      return {{h - 50, 48}, {h - 50, 36}, {h, 36}, {h, 10}, {h, 16}, error};
  }
  // Reached only by a value outside the enumerators; it gives the same palettes as tonalSpot.
  return {{h, 36}, {h, 16}, {h + 60, 24}, {h, 6}, {h, 8}, error};
}

ColorScheme ColorScheme::FromSeed(Argb seed, SchemeVariant variant, bool dark) {
  const SchemePalettes p = SchemePalettes::Of(Hct::FromArgb(seed), variant);
  const Tones t = AccentTones(variant == SchemeVariant::monochrome, dark);
  auto c = [](const TonalPalette& palette, double tone) { return Color::FromArgb(palette.tone(tone)); };
  // Takes the light tone first, the reverse of the rows in AccentTones. Swapping the arguments
  // would still compile and give a dark surface in a light scheme.
  auto pick = [dark](double light, double darkTone) { return dark ? darkTone : light; };
  ColorScheme s;
  s.dark = dark;
  s.primary = c(p.primary, t.primary);
  s.onPrimary = c(p.primary, t.onPrimary);
  s.primaryContainer = c(p.primary, t.primaryContainer);
  s.onPrimaryContainer = c(p.primary, t.onPrimaryContainer);
  s.secondary = c(p.secondary, t.secondary);
  s.onSecondary = c(p.secondary, t.onSecondary);
  s.secondaryContainer = c(p.secondary, t.secondaryContainer);
  s.onSecondaryContainer = c(p.secondary, t.onSecondaryContainer);
  s.tertiary = c(p.tertiary, t.tertiary);
  s.onTertiary = c(p.tertiary, t.onTertiary);
  s.tertiaryContainer = c(p.tertiary, t.tertiaryContainer);
  s.onTertiaryContainer = c(p.tertiary, t.onTertiaryContainer);
  s.error = c(p.error, pick(40, 80));
  s.onError = c(p.error, pick(100, 20));
  s.errorContainer = c(p.error, pick(90, 30));
  s.onErrorContainer = c(p.error, t.onErrorContainer);
  s.surface = c(p.neutral, pick(98, 6));
  s.onSurface = c(p.neutral, pick(10, 90));
  s.surfaceVariant = c(p.neutralVariant, pick(90, 30));
  s.onSurfaceVariant = c(p.neutralVariant, pick(30, 80));
  s.outline = c(p.neutralVariant, pick(50, 60));
  s.outlineVariant = c(p.neutralVariant, pick(80, 30));
  // The inverse roles take tones near the opposite brightness: a light scheme has its surface at
  // 98 and its inverse surface at 20.
  s.inverseSurface = c(p.neutral, pick(20, 90));
  s.inverseOnSurface = c(p.neutral, pick(95, 20));
  s.inversePrimary = c(p.primary, pick(80, 40));
  s.surfaceDim = c(p.neutral, pick(87, 6));
  s.surfaceBright = c(p.neutral, pick(98, 24));
  s.surfaceContainerLowest = c(p.neutral, pick(100, 4));
  s.surfaceContainerLow = c(p.neutral, pick(96, 10));
  s.surfaceContainer = c(p.neutral, pick(94, 12));
  s.surfaceContainerHigh = c(p.neutral, pick(92, 17));
  s.surfaceContainerHighest = c(p.neutral, pick(90, 22));
  s.surfaceTint = c(p.primary, pick(40, 80));
  return s;
}

// Works on a copy and replaces two roles; the others, surfaceContainerHigh among them, keep their
// tones. The flag alone decides, as scheme.dark is not looked at.
ColorScheme ToPureBlack(const ColorScheme& scheme, bool pureBlack) {
  if (!pureBlack) return scheme;
  ColorScheme s = scheme;
  s.surface = Color::FromArgb(0xFF000000);
  s.surfaceContainer = Darken(scheme.surfaceContainer);
  return s;
}

}  // namespace zelk::app::colour
