// The Material 3 colour scheme of a seed colour: five tonal palettes chosen by the variant
// (plus the error palette), and every colour role as a tone of one of them.
#pragma once

#include <optional>
#include <string_view>

#include "app/widgets/colour/colour.h"
#include "app/widgets/colour/tonal_palette.h"

namespace zelk::app::colour {

enum class SchemeVariant { tonalSpot, neutral, vibrant, expressive, monochrome, rainbow, fruitSalad };

std::optional<SchemeVariant> SchemeVariantNamed(std::string_view name);

struct ColorScheme {
  bool dark = false;
  Color primary, onPrimary, primaryContainer, onPrimaryContainer;
  Color secondary, onSecondary, secondaryContainer, onSecondaryContainer;
  Color tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
  Color error, onError, errorContainer, onErrorContainer;
  Color surface, onSurface, surfaceVariant, onSurfaceVariant;
  Color outline, outlineVariant;
  Color inverseSurface, inverseOnSurface, inversePrimary;
  Color surfaceDim, surfaceBright;
  Color surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh, surfaceContainerHighest;
  Color surfaceTint;
  Color shadow = Color::FromArgb(0xFF000000), scrim = Color::FromArgb(0xFF000000);
  bool operator==(const ColorScheme&) const = default;

  static ColorScheme FromSeed(Argb seed, SchemeVariant variant, bool dark);
};

// The palettes a variant takes from the seed's hue and chroma.
struct SchemePalettes {
  TonalPalette primary, secondary, tertiary, neutral, neutralVariant, error;
  static SchemePalettes Of(const Hct& seed, SchemeVariant variant);
};

// With `pureBlack`, a copy whose surface is black and whose surface container is the old one
// darkened; else the scheme unchanged.
ColorScheme ToPureBlack(const ColorScheme& scheme, bool pureBlack);

}  // namespace zelk::app::colour
