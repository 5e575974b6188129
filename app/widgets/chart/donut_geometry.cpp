/*
 * Turns weights into blended weights and then into arcs, with no state kept between calls.
 * interpolateDonut gives the weights at a given progress, and donutRing shares out the circle
 * among them.
 */
#include "app/widgets/chart/donut_geometry.h"

#include <cmath>
#include <numbers>
#include <sstream>

namespace zelk::app::widgets {
namespace {

// Weights below 0.1 all map to 0, which avoids the logarithm of zero or less; 1 gives 1 and 1000
// gives 4.
double LogWeight(double w) { return w < 0.1 ? 0 : std::log10(w) + 1; }

}  // namespace

std::string DonutChartData::text() const {
  std::ostringstream out;
  out << "DonutChartData{_value: " << value_ << "}";
  return out.str();
}

std::vector<DonutChartData> interpolateDonut(const std::vector<DonutChartData>& from,
                                             const std::vector<DonutChartData>& to, double t) {
  if (to.empty() || to.size() != from.size()) return to;
  std::vector<DonutChartData> out;
  out.reserve(to.size());
  for (size_t i = 0; i < to.size(); ++i) {
    const double a = LogWeight(from[i].value()), b = LogWeight(to[i].value());
    const double l = a + (b - a) * t;
    // The constructor adds the one back.
    out.emplace_back(l > 0 ? std::pow(10.0, l - 1) : 0.0, to[i].color());
  }
  return out;
}

DonutRing donutRing(const std::vector<DonutChartData>& segments, double width, double height, double stroke) {
  DonutRing ring;
  if (segments.empty()) return ring;
  double sum = 0;
  for (const auto& s : segments) sum += s.value();
  // The negated test also catches a NaN sum.
  if (!(sum > 0)) return ring;
  ring.centerX = width / 2;
  ring.centerY = height / 2;
  ring.stroke = stroke;
  const double r = std::min(width, height) / 2;
  // The diameter runs along the middle of the stroke, so the outer edge just touches the box: a
  // 100 square with stroke 10 gives 90.
  ring.diameter = (r - stroke / 2) * 2;
  if (ring.diameter <= 0) return ring;
  // A chord as long as the stroke is wide, plus a fifth, keeps the round caps apart.
  ring.gap = 2 * std::asin(std::min(1.0, stroke / ring.diameter)) * 1.2;
  const double n = static_cast<double>(segments.size());
  double angle = ring.gap / 2 - std::numbers::pi / 2;
  for (const auto& s : segments) {
    // The gaps come off before the circle is shared: two equal segments with a gap of 0.2672 get
    // (6.2832 - 0.5344) / 2 = 2.8744 each.
    const double sweep = s.value() / sum * (2 * std::numbers::pi - n * ring.gap);
    if (sweep <= 0) continue;
    ring.arcs.push_back({angle, sweep, s.color()});
    angle += sweep + ring.gap;
  }
  return ring;
}

}  // namespace zelk::app::widgets
