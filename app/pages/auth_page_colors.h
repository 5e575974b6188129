// Colours of the account-entry pages: the header band of the narrow layout, made from the app's
// primary colour dark enough that white reads on it, and the rule for a light or a dark
// foreground on a colour.
#pragma once

#include <cstdint>
#include <optional>

#include "app/widgets/colour/colour.h"
#include "app/widgets/colour/scheme.h"

namespace zelk::app::pages {

// True when text and icons on the colour must be light (its luminance below 0.45).
bool NeedsLightForeground(const colour::Color& color);
// The band's colour: the seed's hue, saturation at least 0.55, lightness 0.22 (dark) or 0.26
// (light), lowered by 0.03 while the luminance is above 0.18 (not below 0.12).
colour::Color HeaderBackground(const colour::Color& seed, bool dark);
// The chosen primary colour where there is one, else the scheme's.
colour::Color HeaderSeed(const colour::ColorScheme& scheme, std::optional<int64_t> argb);

}  // namespace zelk::app::pages
