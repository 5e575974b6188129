#include "app/widgets/theme/shape.h"

#include <cmath>
#include <numbers>

namespace zelk::app::widgets {
namespace {

// A quartic superellipse over 1.2 times the radius: as round to the eye as a circular arc of
// the radius, without the kink where the arc meets the edge.
constexpr double kExponent = 4;
constexpr double kReach = 1.2;
constexpr int kSteps = 12;

// One corner from the end of one edge to the start of the next: (cx, cy) is the corner's
// centre, (sx, sy) the signs of the quadrant, `from` the angle the curve starts at.
void Corner(cairo_t* cr, double cx, double cy, double r, double startAngle) {
  for (int i = 0; i <= kSteps; ++i) {
    double a = startAngle + (std::numbers::pi / 2) * i / kSteps;
    double c = std::cos(a), s = std::sin(a);
    double x = std::copysign(std::pow(std::abs(c), 2 / kExponent), c);
    double y = std::copysign(std::pow(std::abs(s), 2 / kExponent), s);
    cairo_line_to(cr, cx + r * x, cy + r * y);
  }
}

}  // namespace

BorderRadius Lerp(const BorderRadius& a, const BorderRadius& b, double t) {
  auto mix = [t](double x, double y) { return x + (y - x) * t; };
  return {mix(a.topLeft, b.topLeft), mix(a.topRight, b.topRight), mix(a.bottomRight, b.bottomRight),
          mix(a.bottomLeft, b.bottomLeft)};
}

void AppendSquircle(cairo_t* cr, const Rect& r, const BorderRadius& radius) {
  const double limit = std::min(r.width, r.height) / 2;
  auto clamp = [limit](double v) { return std::clamp(v * kReach, 0.0, limit); };
  const double tl = clamp(radius.topLeft), tr = clamp(radius.topRight), br = clamp(radius.bottomRight),
               bl = clamp(radius.bottomLeft);
  const double pi = std::numbers::pi;
  cairo_new_sub_path(cr);
  cairo_move_to(cr, r.x + tl, r.y);
  cairo_line_to(cr, r.x + r.width - tr, r.y);
  if (tr > 0) Corner(cr, r.x + r.width - tr, r.y + tr, tr, -pi / 2);
  cairo_line_to(cr, r.x + r.width, r.y + r.height - br);
  if (br > 0) Corner(cr, r.x + r.width - br, r.y + r.height - br, br, 0);
  cairo_line_to(cr, r.x + bl, r.y + r.height);
  if (bl > 0) Corner(cr, r.x + bl, r.y + r.height - bl, bl, pi / 2);
  cairo_line_to(cr, r.x, r.y + tl);
  if (tl > 0) Corner(cr, r.x + tl, r.y + tl, tl, pi);
  cairo_close_path(cr);
}

}  // namespace zelk::app::widgets
