/*
 * Derives the header band's colour from a seed colour and picks a light or dark foreground by
 * luminance, using pure functions that share no state.
 */
#include "app/pages/auth_page_colors.h"

#include <algorithm>
#include <cmath>

namespace zelk::app::pages {

bool NeedsLightForeground(const colour::Color& color) {
  const double luminance = colour::Luminance(color);
  return !std::isnan(luminance) && luminance < 0.45;
}

colour::Color HeaderBackground(const colour::Color& seed, bool dark) {
  colour::Hsl hsl = colour::ToHsl(seed);
  hsl.s = std::max(hsl.s, 0.55);
  hsl.l = dark ? 0.22 : 0.26;
  // Rounded to 8 bits, as drawn.
  auto build = [&] { return colour::Color::FromArgb(colour::FromHsl(hsl).argb()); };
  colour::Color header = build();
  // Yellow at lightness 0.26 is still above luminance 0.18, so one step takes it to 0.23, where it
  // passes.
  while (colour::Luminance(header) > 0.18 && hsl.l > 0.12) {
    hsl.l -= 0.03;
    header = build();
  }
  return header;
}

colour::Color HeaderSeed(const colour::ColorScheme& scheme, std::optional<int64_t> argb) {
  if (!argb) return scheme.primary;
  return colour::Color::FromArgb(static_cast<uint32_t>(*argb));
}

}  // namespace zelk::app::pages
