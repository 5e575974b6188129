// Rounded shapes of the expressive set, each a closed outline around the centre of the unit
// square given by its radius at every angle. A morph between two shapes blends their radii
// angle by angle, so every step of a morph is itself a closed, star-free outline and the
// morph's end is exactly the next shape.
#pragma once

#include <utility>
#include <vector>

namespace zelk::app::widgets {

enum class MaterialShape {
  circle,
  square,
  softBurst,
  cookie4,
  cookie6,
  cookie9,
  cookie12,
  pentagon,
  pill,
  sunny,
  oval,
  flower,
  puffyDiamond,
  clamShell,
  arch,
  arrow,
  softBoom,
};

using Point = std::pair<double, double>;

// The radius (0..0.5) of the shape at angle a (radians, 0 to the right, clockwise on screen).
double ShapeRadius(MaterialShape shape, double angle);
// The outline as `points` points in the unit square.
std::vector<Point> ShapeOutline(MaterialShape shape, int points = 180);
// The outline between `from` (progress 0) and `to` (progress 1).
std::vector<Point> MorphOutline(MaterialShape from, MaterialShape to, double progress, int points = 180);

}  // namespace zelk::app::widgets
