#include "app/widgets/scrolling/scroll_physics.h"

#include <algorithm>
#include <cmath>

namespace zelk::app::widgets {
namespace {

// The decay of a fling's speed, and the share of its start speed at which the spline turns.
const double kDecelerationRate = std::log(0.78) / std::log(0.9);
constexpr double kInflexion = 0.35;
// Gravity in inches per second squared at 160 pixels to the inch, times the physical friction.
constexpr double kPhysicalDeceleration = 9.80665 * 39.37 * 160.0 * 0.84;

}  // namespace

ClampingFling::ClampingFling(double position, double velocity, double friction)
    : position_(position), velocity_(velocity), duration_(0), distance_(0) {
  const double speed = std::abs(velocity);
  if (speed <= 0) return;
  const double deceleration = std::log(kInflexion * speed / (friction * kPhysicalDeceleration));
  duration_ = std::exp(deceleration / (kDecelerationRate - 1.0));
  distance_ = velocity * duration_ / kDecelerationRate;
}

double ClampingFling::x(double seconds) const {
  if (duration_ <= 0) return position_;
  const double t = std::clamp(seconds / duration_, 0.0, 1.0);
  return position_ + distance_ * (1.0 - std::pow(1.0 - t, kDecelerationRate));
}

double ClampingFling::dx(double seconds) const {
  if (duration_ <= 0) return 0;
  const double t = std::clamp(seconds / duration_, 0.0, 1.0);
  return velocity_ * std::pow(1.0 - t, kDecelerationRate - 1.0);
}

Ballistic ClampingBallistic(const ScrollPosition& p, double velocity, ScrollTolerance tolerance) {
  if (p.pixels > p.maxExtent) return SettleAt{p.maxExtent};
  if (p.pixels < p.minExtent) return SettleAt{p.minExtent};
  if (std::abs(velocity) < tolerance.velocity) return {};
  if (velocity > 0 && p.pixels >= p.maxExtent) return {};
  if (velocity < 0 && p.pixels <= p.minExtent) return {};
  return ClampingFling(p.pixels, velocity);
}

}  // namespace zelk::app::widgets
