// A colour with straight (not premultiplied) components in 0..1, and the colour variants the
// UI uses: alphas replaced by fixed values (not multiplied), blends toward white or black,
// a darker lightness and the "#RRGGBB" text.
#pragma once

#include <cstdint>
#include <string>

namespace zelk::app::colour {

struct Color {
  double r = 0, g = 0, b = 0, a = 1;
  bool operator==(const Color&) const = default;

  static Color FromArgb(uint32_t argb) {
    return {((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
            ((argb >> 24) & 0xFF) / 255.0};
  }
  uint32_t argb() const;

  Color withAlpha(double alpha) const { return {r, g, b, alpha}; }
  Color opacity0() const { return withAlpha(0); }
  Color opacity10() const { return withAlpha(0.10); }
  Color opacity12() const { return withAlpha(0.12); }
  Color opacity30() const { return withAlpha(0.30); }
  Color opacity38() const { return withAlpha(0.38); }
  Color opacity50() const { return withAlpha(0.50); }
  Color opacity60() const { return withAlpha(0.60); }
  Color opacity80() const { return withAlpha(0.80); }
};

// Linear interpolation of every component, alpha included.
Color Lerp(const Color& from, const Color& to, double t);
// Toward white by `amount` in a dark scheme, toward black in a light one.
Color BlendDarken(const Color& color, bool darkScheme, double amount);
// Hue (0..1 of a turn), saturation and lightness.
struct Hsl {
  double h = 0, s = 0, l = 0;
};
Hsl ToHsl(const Color& color);
Color FromHsl(const Hsl& hsl, double alpha = 1);
// Relative luminance of the sRGB channels (0 black, 1 white).
double Luminance(const Color& color);
// HSL lightness lowered by 0.05 (not below 0).
Color Darken(const Color& color);
// "#RRGGBB" in upper case; the alpha is left out.
std::string Hex(const Color& color);

}  // namespace zelk::app::colour
