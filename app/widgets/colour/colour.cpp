/*
 * Packs and unpacks colours and derives variants of them by mixing or through HSL. Darken goes
 * through ToHsl and FromHsl and carries the alpha beside them, as Hsl has no field for it.
 * Components are clamped only when argb() packs them, so Lerp with a `t` outside 0..1 can return
 * components outside the range, and Hex, which reads argb(), prints the clamped value.
 */
#include "app/widgets/colour/colour.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zelk::app::colour {
namespace {

uint32_t Byte(double component) { return static_cast<uint32_t>(std::lround(std::clamp(component, 0.0, 1.0) * 255.0)); }

// `p` is the lowest and `q` the highest component; `t` is the hue shifted by a third of a turn per
// channel, so one wrap is enough for hues in 0..1. Pure red (h 0, s 1, l 0.5) has q = 1 and p = 0:
// red reads t = 1/3 and gets q, green reads t = 0 and gets p.
double HueToRgb(double p, double q, double t) {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1.0 / 6) return p + (q - p) * 6 * t;
  if (t < 1.0 / 2) return q;
  if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
  return p;
}

}  // namespace

uint32_t Color::argb() const { return Byte(a) << 24 | Byte(r) << 16 | Byte(g) << 8 | Byte(b); }

Color Lerp(const Color& from, const Color& to, double t) {
  auto mix = [t](double x, double y) { return x + (y - x) * t; };
  return {mix(from.r, to.r), mix(from.g, to.g), mix(from.b, to.b), mix(from.a, to.a)};
}

Color BlendDarken(const Color& color, bool darkScheme, double amount) {
  Color target = darkScheme ? Color{1, 1, 1, 1} : Color{0, 0, 0, 1};
  // With equal alphas at both ends, Lerp leaves the alpha as it was.
  target.a = color.a;
  return Lerp(color, target, amount);
}

Hsl ToHsl(const Color& c) {
  double max = std::max({c.r, c.g, c.b}), min = std::min({c.r, c.g, c.b});
  Hsl hsl{0, 0, (max + min) / 2};
  if (max != min) {
    double d = max - min;
    hsl.s = hsl.l > 0.5 ? d / (2 - max - min) : d / (max + min);
    // The 6 keeps hues just below red positive: {1, 0, 0.5} gives -0.5 + 6 = 5.5 sixths.
    if (max == c.r)
      hsl.h = (c.g - c.b) / d + (c.g < c.b ? 6 : 0);
    else if (max == c.g)
      hsl.h = (c.b - c.r) / d + 2;
    else
      hsl.h = (c.r - c.g) / d + 4;
    hsl.h /= 6;
  }
  return hsl;
}

Color FromHsl(const Hsl& hsl, double alpha) {
  const double l = hsl.l, s = hsl.s, h = hsl.h;
  if (s == 0) return {l, l, l, alpha};
  double q = l < 0.5 ? l * (1 + s) : l + s - l * s;
  double p = 2 * l - q;
  return {HueToRgb(p, q, h + 1.0 / 3), HueToRgb(p, q, h), HueToRgb(p, q, h - 1.0 / 3), alpha};
}

double Luminance(const Color& c) {
  auto linear = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

Color Darken(const Color& c) {
  Hsl hsl = ToHsl(c);
  hsl.l = std::clamp(hsl.l - 0.05, 0.0, 1.0);
  return FromHsl(hsl, c.a);
}

std::string Hex(const Color& color) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06X", static_cast<unsigned>(color.argb() & 0xFFFFFF));
  return text;
}

}  // namespace zelk::app::colour
