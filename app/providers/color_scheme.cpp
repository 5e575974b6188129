/*
 * Turns one seed colour into a full set of role colours by way of CIE Lab. The seed is reduced to
 * hue and chroma, the variant derives five palettes from these, and each role then asks a palette
 * for one tone, chosen by brightness. A palette converts tone, chroma and hue back to sRGB and
 * lowers the chroma when the screen colour space cannot show it. The functions share no mutable
 * state, so equal arguments give equal schemes.
 */
#include "app/providers/color_scheme.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace zelk::app {
namespace {

// The D65 white of sRGB and the CIE constants of L*.
constexpr double kWhiteX = 0.95047, kWhiteY = 1.0, kWhiteZ = 1.08883;
// These two constants meet where the cube-root and the linear part of the L* curve join: their
// product is 216 / 27 = 8, the lightness that LinearRgbOfLab tests against.
constexpr double kEpsilon = 216.0 / 24389.0;
constexpr double kKappa = 24389.0 / 27.0;

// Expects a channel of 0..255, which the callers ensure by masking. The curve is linear up to
// channel 10 (10 / 255 = 0.039) and a power from 11 (0.043).
double Linearized(uint32_t channel) {
  const double c = channel / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// Negative input takes the linear branch, so pow never sees a negative base. The clamp then
// catches values just outside 0..1 before they are scaled to a byte.
uint32_t Delinearized(double linear) {
  const double c = linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
  return static_cast<uint32_t>(std::lround(std::clamp(c, 0.0, 1.0) * 255));
}

double LabF(double t) { return t > kEpsilon ? std::cbrt(t) : (kKappa * t + 16) / 116; }
// The cube is tested rather than f, because it is the value LabF would have started from. For f =
// 16 / 116 the cube is 0.0026, below the limit, and the linear part gives exactly the 0 of black.
double LabInverseF(double f) {
  const double cube = f * f * f;
  return cube > kEpsilon ? cube : (116 * f - 16) / kKappa;
}

// Linear sRGB of a Lab colour; a channel outside 0..1 means the colour is out of gamut.
std::array<double, 3> LinearRgbOfLab(double l, double a, double b) {
  // Only the lightness enters fy, and so y. Changing a and b at a fixed l leaves the luminance
  // alone, which is why tone() can cut chroma without shifting the tone.
  const double fy = (l + 16) / 116;
  const double fx = fy + a / 500;
  const double fz = fy - b / 200;
  const double x = LabInverseF(fx) * kWhiteX;
  const double y = (l > kKappa * kEpsilon ? fy * fy * fy : l / kKappa) * kWhiteY;
  const double z = LabInverseF(fz) * kWhiteZ;
  // This matrix undoes the one in LchOf, so the two have to be changed together.
  return {3.2404542 * x - 1.5371385 * y - 0.4985314 * z, -0.9692660 * x + 1.8760108 * y + 0.0415560 * z,
          0.0556434 * x - 0.2040259 * y + 1.0572252 * z};
}

// The slack accepts colours on the very edge that rounding pushes a hair past 0 or 1; Delinearized
// clamps the excess.
bool InGamut(const std::array<double, 3>& rgb) {
  constexpr double kSlack = 1e-9;
  return std::ranges::all_of(rgb, [](double c) { return c >= -kSlack && c <= 1 + kSlack; });
}

Argb ArgbOfLinear(const std::array<double, 3>& rgb) {
  return 0xFF000000u | Delinearized(rgb[0]) << 16 | Delinearized(rgb[1]) << 8 | Delinearized(rgb[2]);
}

double Radians(double degrees) { return degrees * std::numbers::pi / 180; }
double NormalizedHue(double degrees) {
  // The result of fmod keeps the sign of its input, so -30 stays -30 and needs the added turn to
  // become 330, while 440 becomes 80.
  const double h = std::fmod(degrees, 360.0);
  return h < 0 ? h + 360 : h;
}

// The five palettes of a scheme: primary, secondary, tertiary, neutral, neutral variant.
struct Palettes {
  TonalPalette primary, secondary, tertiary, neutral, neutralVariant;
};

Palettes PalettesOf(const Lch& seed, SchemeVariant variant) {
  // The seed's lightness is not used: two seeds that differ only in lightness give the same
  // palettes.
  const double h = seed.h, c = seed.c;
  auto P = [](double hue, double chroma) { return TonalPalette(NormalizedHue(hue), std::max(chroma, 0.0)); };
  switch (variant) {
    case SchemeVariant::tonalSpot:
      return {P(h, 36), P(h, 16), P(h + 60, 24), P(h, 6), P(h, 8)};
    case SchemeVariant::fidelity:  // the seed as it is, the tertiary on the opposite hue
      // The larger of the two chromas wins, and they are equal at 64: a seed chroma of 100 gives
      // 68 by subtraction, one of 40 gives 20 by halving.
      return {P(h, c), P(h, std::max(c - 32, c / 2)), P(h + 180, std::max(c - 32, c / 2)), P(h, c / 8),
              P(h, c / 8 + 4)};
    case SchemeVariant::content:  // the seed as it is, the tertiary on a neighbouring hue
      return {P(h, c), P(h, std::max(c - 32, c / 2)), P(h + 60, std::max(c - 32, c / 2)), P(h, c / 8), P(h, c / 8 + 4)};
    case SchemeVariant::monochrome:
      return {P(h, 0), P(h, 0), P(h, 0), P(h, 0), P(h, 0)};
    case SchemeVariant::neutral:
      return {P(h, 12), P(h, 8), P(h + 60, 16), P(h, 2), P(h, 2)};
    case SchemeVariant::vibrant:
      // No sRGB colour reaches a chroma of 200, so the primary takes the strongest colour its hue
      // has at each tone.
      return {P(h, 200), P(h + 15, 24), P(h + 45, 32), P(h, 10), P(h, 12)};
    case SchemeVariant::expressive:
      return {P(h + 240, 40), P(h + 45, 24), P(h + 90, 32), P(h + 15, 8), P(h + 15, 12)};
    case SchemeVariant::rainbow:
      return {P(h, 48), P(h, 16), P(h + 60, 24), P(h, 0), P(h, 0)};
    case SchemeVariant::fruitSalad:
      return {P(h - 50, 48), P(h - 50, 36), P(h, 36), P(h, 10), P(h, 16)};
  }
  // Reached only by a value that matches no case; it gives the same palettes as tonalSpot.
  return {P(h, 36), P(h, 16), P(h + 60, 24), P(h, 6), P(h, 8)};
}

// The error colours come from one fixed red whatever the seed.
constexpr Argb kErrorReference = 0xFFB3261E;

}  // namespace

Lch LchOf(Argb color) {
  const double r = Linearized(color >> 16 & 0xFF), g = Linearized(color >> 8 & 0xFF), b = Linearized(color & 0xFF);
  const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / kWhiteX;
  const double y = (0.2126729 * r + 0.7151522 * g + 0.0721750 * b) / kWhiteY;
  const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / kWhiteZ;
  const double fx = LabF(x), fy = LabF(y), fz = LabF(z);
  const double l = 116 * fy - 16, a = 500 * (fx - fy), bb = 200 * (fy - fz);
  // The angle from atan2 lies in -180..180 and is brought to 0..360. For a grey, a and b are close
  // to 0, so the chroma nearly vanishes and the hue carries no meaning.
  return Lch{l, std::hypot(a, bb), NormalizedHue(std::atan2(bb, a) * 180 / std::numbers::pi)};
}

TonalPalette TonalPalette::Of(Argb color) {
  const Lch lch = LchOf(color);
  return TonalPalette(lch.h, lch.c);
}

Argb TonalPalette::tone(double tone) const {
  if (tone <= 0) return 0xFF000000;
  if (tone >= 100) return 0xFFFFFFFF;
  const double cosH = std::cos(Radians(hue_)), sinH = std::sin(Radians(hue_));
  auto at = [&](double chroma) { return LinearRgbOfLab(tone, chroma * cosH, chroma * sinH); };
  if (auto full = at(chroma_); InGamut(full)) return ArgbOfLinear(full);
  // The grey of the tone is always shown; the gamut's edge lies between it and the chroma.
  double low = 0, high = chroma_;
  // Bisection keeps low inside the gamut and high outside it. After 24 halvings even a starting
  // chroma of 200 leaves a gap of about 0.00001.
  for (int i = 0; i < 24; ++i) {
    const double mid = (low + high) / 2;
    (InGamut(at(mid)) ? low : high) = mid;
  }
  // The low end is taken because it is the one known to be showable.
  return ArgbOfLinear(at(low));
}

ColorScheme colorSchemeFromSeed(Argb seed, Brightness brightness, SchemeVariant variant) {
  const Palettes p = PalettesOf(LchOf(seed), variant);
  // Hue and chroma are both fixed here, so even a monochrome scheme keeps red error colours.
  const TonalPalette e(LchOf(kErrorReference).h, 84);
  const bool dark = brightness == Brightness::dark;
  // The tone of a role in the light and in the dark scheme.
  auto tone = [dark](const TonalPalette& palette, double light, double darkTone) {
    return palette.tone(dark ? darkTone : light);
  };
  ColorScheme s;
  s.brightness = brightness;
  // In the accent and error groups a colour and its "on" partner are at least 60 tones apart: 40
  // with 100 and 90 with 10 in light, 80 with 20 and 30 with 90 in dark. Changing one tone means
  // checking its partner.
  s.primary = tone(p.primary, 40, 80);
  s.onPrimary = tone(p.primary, 100, 20);
  s.primaryContainer = tone(p.primary, 90, 30);
  s.onPrimaryContainer = tone(p.primary, 10, 90);
  s.secondary = tone(p.secondary, 40, 80);
  s.onSecondary = tone(p.secondary, 100, 20);
  s.secondaryContainer = tone(p.secondary, 90, 30);
  s.onSecondaryContainer = tone(p.secondary, 10, 90);
  s.tertiary = tone(p.tertiary, 40, 80);
  s.onTertiary = tone(p.tertiary, 100, 20);
  s.tertiaryContainer = tone(p.tertiary, 90, 30);
  s.onTertiaryContainer = tone(p.tertiary, 10, 90);
  s.error = tone(e, 40, 80);
  s.onError = tone(e, 100, 20);
  s.errorContainer = tone(e, 90, 30);
  s.onErrorContainer = tone(e, 10, 90);
  s.surface = tone(p.neutral, 98, 6);
  s.onSurface = tone(p.neutral, 10, 90);
  s.surfaceVariant = tone(p.neutralVariant, 90, 30);
  s.onSurfaceVariant = tone(p.neutralVariant, 30, 80);
  s.surfaceDim = tone(p.neutral, 87, 6);
  s.surfaceBright = tone(p.neutral, 98, 24);
  // From lowest to highest the containers darken in light (100, 96, 94, 92, 90) and lighten in
  // dark (4, 10, 12, 17, 22).
  s.surfaceContainerLowest = tone(p.neutral, 100, 4);
  s.surfaceContainerLow = tone(p.neutral, 96, 10);
  s.surfaceContainer = tone(p.neutral, 94, 12);
  s.surfaceContainerHigh = tone(p.neutral, 92, 17);
  s.surfaceContainerHighest = tone(p.neutral, 90, 22);
  s.outline = tone(p.neutralVariant, 50, 60);
  s.outlineVariant = tone(p.neutralVariant, 80, 30);
  s.shadow = p.neutral.tone(0);
  s.scrim = p.neutral.tone(0);
  s.inverseSurface = tone(p.neutral, 20, 90);
  s.onInverseSurface = tone(p.neutral, 95, 20);
  // The tones of primary swapped, so this is the primary of the opposite brightness.
  s.inversePrimary = tone(p.primary, 80, 40);
  // Copies the finished primary, so it has to follow that assignment.
  s.surfaceTint = s.primary;
  return s;
}

}  // namespace zelk::app
