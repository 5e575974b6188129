// What a list does after the user lets go of it: a fling that slows down by friction and stops
// dead at either end (no spring past the end), or nothing when it is let go slowly or is
// pushed against the end it already sits at.
#pragma once

#include <variant>

#include "app/widgets/scrolling/scroll_geometry.h"

namespace zelk::app::widgets {

// Below these a motion counts as stopped: 1 logical pixel, and 1 pixel in 50 ms.
struct ScrollTolerance {
  double distance = 1.0;
  double velocity = 1.0 / 0.050;
};

// A fling from `position` at `velocity` (pixels per second, positive toward greater offsets)
// that slows along the decay of a finger's fling on a touch screen: it covers
// velocity × duration / rate and its speed falls as (1 − t / duration) ^ (rate − 1).
class ClampingFling {
 public:
  static constexpr double kFriction = 0.015;
  ClampingFling(double position, double velocity, double friction = kFriction);
  double x(double seconds) const;
  double dx(double seconds) const;
  bool done(double seconds) const { return seconds >= duration_; }
  double duration() const { return duration_; }
  // Where it comes to rest.
  double end() const { return position_ + distance_; }

 private:
  double position_, velocity_, duration_, distance_;
};

// Out of range, the position settles on the nearer boundary at once rather than springing back
// from where it was.
struct SettleAt {
  double boundary;
};
using Ballistic = std::variant<std::monostate, SettleAt, ClampingFling>;

// The motion after a release at `velocity`: settling on a boundary when out of range; none when
// slower than the tolerance or pushing against the end it is at; else a fling.
Ballistic ClampingBallistic(const ScrollPosition& position, double velocity, ScrollTolerance tolerance = {});

}  // namespace zelk::app::widgets
