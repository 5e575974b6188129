/*
 * Reads the palette and the accent one after the other and independently, so that one failing
 * still leaves the other's result. Whatever is not obtained keeps its default from DynamicColors.
 */
#include "app/bootstrap/dynamic_color.h"

#include "app/common/print/print.h"

namespace zelk::app {
namespace {

// The colour of a tone in a palette read from its first kTonalPaletteSize entries.
Argb Tone(const std::vector<Argb>& palette, int tone) {
  // A tone's place in the table is its place in the palette: 40 is entry 4 and 80 is entry 8. The
  // caller must have checked that the palette holds all 13.
  for (size_t i = 0; i < kTonalPaletteSize; ++i)
    if (kTonalPaletteTones[i] == tone) return palette[i];
  return palette.front();
}

}  // namespace

ui::Task<DynamicColors> ReadDynamicColors(DynamicColorSource* source) {
  DynamicColors colors;
  const ui::Error missing = ui::Error::State("no dynamic colour support on this desktop");
  auto palette = source ? co_await source->corePalette() : ui::Result<std::vector<Argb>>(ui::Fail(missing));
  if (!palette) {
    ui::commonPrint().log("Failed to get core palette: " + palette.error().Text(), ui::PrintLevel::warning);
  } else if (palette->size() >= kTonalPaletteSize) {
    colors.lightSeed = Tone(*palette, 40);
    colors.darkSeed = Tone(*palette, 80);
  }
  auto accent = source ? co_await source->accentColor() : ui::Result<std::optional<Argb>>(ui::Fail(missing));
  if (!accent) {
    ui::commonPrint().log("Failed to get accent color: " + accent.error().Text(), ui::PrintLevel::warning);
  } else if (*accent) {
    // The outer star opens the Result, the inner one the optional; an empty optional is no failure
    // and keeps the default.
    colors.accentColor = **accent;
  }
  co_return colors;
}

}  // namespace zelk::app
