// The theme root's rules for the text scale and the top inset of everything below it.
#pragma once

#include "app/settings/config.h"

namespace zelk::app {

inline constexpr double kMinTextScale = 0.8;
inline constexpr double kMaxTextScale = 1.4;
// A top inset above this share of the view's height is taken as bogus...
inline constexpr double kMaxTopInsetShare = 0.3;
// ...and replaced by this many pixels.
inline constexpr double kFallbackTopInset = 20;

// The user's scale when enabled, else the platform's, kept within 0.8 to 1.4.
double ThemeTextScale(const TextScale& setting, double platformFactor);
// The top inset as given, unless it covers more than 30 % of the view's height.
double ThemeTopInset(double topInset, double viewHeight);

// What the subtree is laid out with.
struct ThemeMedia {
  double textScale = 1.0;
  double topInset = 0;
  bool operator==(const ThemeMedia&) const = default;
};

}  // namespace zelk::app
