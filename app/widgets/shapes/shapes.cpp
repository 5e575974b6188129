/*
 * Computes closed outlines of rounded shapes from a radius per angle. Raw picks a formula for each
 * shape, with polygon, scallop and capsule helpers that work relative to a radius of 1.
 * ShapeRadius clamps the result to 0..1 and halves it, and MorphOutline blends two such radii at
 * evenly spaced angles and places the points around (0.5, 0.5).
 */
#include "app/widgets/shapes/shapes.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zelk::app::widgets {
namespace {

constexpr double kPi = std::numbers::pi;

// A regular polygon of n sides (flat side at the top when `flatTop`), its corners rounded by
// blending toward the inscribed circle.
double Polygon(int n, double a, double rounding, double rotation) {
  const double sector = 2 * kPi / n;
  // fmod keeps the sign of its first argument, so 8 pi, a whole 4n sectors, is added to keep it
  // positive without turning the shape. local is then 0 in the middle of a side and half a sector
  // away at the corners, one of which lies at rotation.
  double local = std::fmod(a - rotation + 8 * kPi, sector) - sector / 2;
  double polygon = std::cos(kPi / n) / std::cos(local);
  double circle = std::cos(kPi / n);
  return (polygon * (1 - rounding) + circle * rounding);
}

// A scalloped circle of n lobes: depth 0 is a circle.
double Cookie(int n, double a, double depth, double rotation) {
  // The squared cosine is 1 on each lobe and 0 halfway between two: with n 4 and depth 0.18 the
  // radius falls from 1 to 0.82 over 45 degrees.
  return 1 - depth + depth * std::pow(std::abs(std::cos(n * (a - rotation) / 2)), 2.0);
}

// A stadium (capsule) of the given aspect, wider than high.
double Stadium(double a, double halfWidth, double halfHeight) {
  const double r = halfHeight;
  const double c = halfWidth - r;  // the straight part's half length
  const double dx = std::cos(a), dy = std::sin(a);
  // Distance along (dx, dy) to the capsule's edge.
  if (std::abs(dy) > 1e-12) {
    double t = r / std::abs(dy);
    if (std::abs(t * dx) <= c) return t;
  }
  // The ray meets one of the two end circles.
  const double cx = dx >= 0 ? c : -c;
  // The larger root for the ray and the circle around (cx, 0). With half sizes 1.0 and 0.55 at
  // angle 0, b is 0.45 and disc 0.3025, giving 0.45 + 0.55 = 1.
  const double b = dx * cx;
  const double disc = b * b - (cx * cx - r * r);
  return b + std::sqrt(std::max(0.0, disc));
}

double Raw(MaterialShape s, double a) {
  switch (s) {
    case MaterialShape::circle:
      return 1;
    case MaterialShape::square:
      // The division brings the middle of a side to 0.95; the corners come to about 1.27, which
      // ShapeRadius cuts to 1.
      return Polygon(4, a, 0.18, kPi / 4) / std::cos(kPi / 4) * 0.95;
    case MaterialShape::softBurst:
      return Cookie(10, a, 0.16, -kPi / 2);
    case MaterialShape::cookie4:
      return Cookie(4, a, 0.18, kPi / 4);
    case MaterialShape::cookie6:
      return Cookie(6, a, 0.14, -kPi / 2);
    case MaterialShape::cookie9:
      return Cookie(9, a, 0.12, -kPi / 2);
    case MaterialShape::cookie12:
      return Cookie(12, a, 0.1, -kPi / 2);
    case MaterialShape::pentagon:
      return Polygon(5, a, 0.25, -kPi / 2) / std::cos(kPi / 5) * 0.98;
    case MaterialShape::pill:
      return Stadium(a + kPi / 4, 1.0, 0.55);
    case MaterialShape::sunny:
      return Cookie(8, a, 0.22, -kPi / 2);
    case MaterialShape::oval:
      return Stadium(a + kPi / 4, 1.0, 0.7) * 0.98;
    case MaterialShape::flower:
      return Cookie(8, a, 0.3, -kPi / 2);
    case MaterialShape::puffyDiamond:
      return Cookie(4, a, 0.3, 0) * 0.8 + 0.2 * Polygon(4, a, 0.5, 0);
    case MaterialShape::clamShell:
      return Cookie(4, a, 0.1, kPi / 4) * (std::sin(a) > 0 ? 0.92 : 1.0);
    case MaterialShape::arch: {
      const double top = 1.0, flat = Polygon(4, a, 0.15, kPi / 4) / std::cos(kPi / 4) * 0.92;
      return std::sin(a) < 0 ? top * (1 - 0.1 * std::abs(std::cos(a))) : flat;
    }
    case MaterialShape::arrow:
      return Polygon(3, a, 0.35, -kPi / 2) / std::cos(kPi / 3) * 0.6;
    case MaterialShape::softBoom:
      return Cookie(16, a, 0.2, -kPi / 2);
  }
  return 1;
}

}  // namespace

double ShapeRadius(MaterialShape shape, double angle) { return std::clamp(Raw(shape, angle), 0.0, 1.0) * 0.5; }

std::vector<Point> MorphOutline(MaterialShape from, MaterialShape to, double progress, int points) {
  std::vector<Point> out;
  out.reserve(points);
  for (int i = 0; i < points; ++i) {
    const double a = 2 * kPi * i / points;
    // Progress has to stay within 0..1: beyond it the blend extrapolates and points may leave the
    // unit square.
    const double r = ShapeRadius(from, a) * (1 - progress) + ShapeRadius(to, a) * progress;
    out.emplace_back(0.5 + r * std::cos(a), 0.5 + r * std::sin(a));
  }
  return out;
}

std::vector<Point> ShapeOutline(MaterialShape shape, int points) { return MorphOutline(shape, shape, 0, points); }

}  // namespace zelk::app::widgets
