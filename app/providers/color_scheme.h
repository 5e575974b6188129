// A colour scheme of the Material roles made from one seed colour. GTK has no such scheme, so
// the UI makes its own: tonal palettes keep a hue and a chroma and vary the tone, which is
// the CIE lightness L* (0 black, 100 white); each role takes one tone of one palette, by
// brightness. The scheme variant decides the hues and chromas of the five palettes.
#pragma once

#include <cstdint>

#include "app/enum/enum.h"
#include "app/models/derived/derived_state.h"
#include "app/providers/dynamic_color.h"

namespace zelk::app {

// The colours of one hue and chroma at any tone; a chroma the sRGB gamut cannot show at a
// tone is reduced to the largest it can.
class TonalPalette {
 public:
  TonalPalette(double hue, double chroma) : hue_(hue), chroma_(chroma) {}
  static TonalPalette Of(Argb color);
  Argb tone(double tone) const;
  double hue() const { return hue_; }
  double chroma() const { return chroma_; }

 private:
  double hue_;     // degrees, 0..360
  double chroma_;  // CIE LCh(ab) chroma
};

// CIE LCh(ab) of an sRGB colour under D65: lightness, chroma, hue in degrees.
struct Lch {
  double l = 0;
  double c = 0;
  double h = 0;
};
Lch LchOf(Argb color);

struct ColorScheme {
  Brightness brightness = Brightness::light;
  Argb primary = 0, onPrimary = 0, primaryContainer = 0, onPrimaryContainer = 0;
  Argb secondary = 0, onSecondary = 0, secondaryContainer = 0, onSecondaryContainer = 0;
  Argb tertiary = 0, onTertiary = 0, tertiaryContainer = 0, onTertiaryContainer = 0;
  Argb error = 0, onError = 0, errorContainer = 0, onErrorContainer = 0;
  Argb surface = 0, onSurface = 0, surfaceVariant = 0, onSurfaceVariant = 0;
  Argb surfaceDim = 0, surfaceBright = 0;
  Argb surfaceContainerLowest = 0, surfaceContainerLow = 0, surfaceContainer = 0;
  Argb surfaceContainerHigh = 0, surfaceContainerHighest = 0;
  Argb outline = 0, outlineVariant = 0, shadow = 0, scrim = 0;
  Argb inverseSurface = 0, onInverseSurface = 0, inversePrimary = 0, surfaceTint = 0;
  bool operator==(const ColorScheme&) const = default;
};

ColorScheme colorSchemeFromSeed(Argb seed, Brightness brightness, SchemeVariant variant);

}  // namespace zelk::app
