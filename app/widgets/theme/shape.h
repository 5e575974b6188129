// Corner radii and the rounded-superellipse outline every rounded surface of the UI uses:
// 16 for cards, menus, floating buttons and input fields, 28 for dialogs and the top of bottom
// sheets, 24 for popup-menu cards and the outer corners of card sections, 8 for chips, 4 for
// snack bars; navigation indicators are stadiums.
#pragma once

#include <cairo.h>

#include "app/widgets/colour/colour.h"

#include <algorithm>

namespace zelk::app::widgets {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
  Rect deflate(double d) const { return {x + d, y + d, std::max(0.0, width - 2 * d), std::max(0.0, height - 2 * d)}; }
};

struct BorderRadius {
  double topLeft = 0, topRight = 0, bottomRight = 0, bottomLeft = 0;
  bool operator==(const BorderRadius&) const = default;
  BorderRadius scale(double t) const { return {topLeft * t, topRight * t, bottomRight * t, bottomLeft * t}; }
};

BorderRadius Lerp(const BorderRadius& a, const BorderRadius& b, double t);

namespace radius {
inline constexpr double kCard = 16;
inline constexpr double kDialog = 28;
inline constexpr double kMenuCard = 24;
inline constexpr double kChip = 8;
inline constexpr double kSnackBar = 4;
inline constexpr double kInput = 16;
inline constexpr double kStadium = 1000;  // wider than any control: both ends fully round
}  // namespace radius

struct AppRadius {
  static BorderRadius all(double r) { return {r, r, r, r}; }
  static BorderRadius vertical(double top, double bottom) { return {top, top, bottom, bottom}; }
  static BorderRadius top() { return vertical(radius::kDialog, 0); }
};

// Adds the closed outline of a rounded superellipse in `rect` to the cairo path. Each corner is
// a quarter of the curve |x|^4 + |y|^4 = 1 over 1.2 times its radius (clamped to half the
// shorter side), so the straight edges flow into the corners without the kink of an arc.
void AppendSquircle(cairo_t* cr, const Rect& rect, const BorderRadius& radius);

// The size of one caption button of the window header.
struct CaptionButtonSize {
  int width = 46;
  int height = 32;
};
inline CaptionButtonSize getCaptionButtonSize() { return {}; }

}  // namespace zelk::app::widgets
