// The arithmetic of the donut chart, apart from drawing: segment weights (each value counts one
// more, so a zero segment still shows), the glide between two lists on a logarithmic scale (byte
// counts of very different magnitudes move evenly) and the arcs of a ring in a box.
#pragma once

#include <string>
#include <vector>

#include "app/widgets/colour/colour.h"

namespace zelk::app::widgets {

class DonutChartData {
 public:
  DonutChartData(double value, colour::Color color) : value_(value + 1), color_(color) {}
  // The stored weight: the given value plus one.
  double value() const { return value_; }
  const colour::Color& color() const { return color_; }
  bool operator==(const DonutChartData&) const = default;
  std::string text() const;

 private:
  double value_;
  colour::Color color_;
};

// The weights at progress t (0..1) from `from` toward `to`: log-interpolated when both have the
// same number of segments, else `to` as it is.
std::vector<DonutChartData> interpolateDonut(const std::vector<DonutChartData>& from,
                                             const std::vector<DonutChartData>& to, double t);

struct DonutArc {
  double start = 0, sweep = 0;  // radians, clockwise on screen from the positive x axis
  colour::Color color;
};

struct DonutRing {
  double centerX = 0, centerY = 0, diameter = 0, stroke = 0, gap = 0;
  std::vector<DonutArc> arcs;  // empty: nothing to draw
};

// The ring of the segments in a width x height box with a stroke of the given width, starting
// half a gap clockwise from the top; segments without sweep leave neither arc nor gap.
DonutRing donutRing(const std::vector<DonutChartData>& segments, double width, double height, double stroke);

}  // namespace zelk::app::widgets
