// Easing curves as cubic Béziers through (0, 0) and (1, 1), and a damped spring.
#pragma once

#include <chrono>

namespace zelk::app::widgets {

struct Cubic {
  double x1, y1, x2, y2;
  // The curve's value at progress t in 0..1.
  double operator()(double t) const;
  // The curve run backwards: flipped(t) = 1 - curve(1 - t).
  Cubic flipped() const { return {1 - x2, 1 - y2, 1 - x1, 1 - y1}; }
};

namespace curves {
inline constexpr Cubic kLinear{0, 0, 1, 1};
inline constexpr Cubic kEase{0.25, 0.1, 0.25, 1.0};
inline constexpr Cubic kEaseIn{0.42, 0.0, 1.0, 1.0};
inline constexpr Cubic kEaseOut{0.0, 0.0, 0.58, 1.0};
inline constexpr Cubic kEaseInOut{0.42, 0.0, 0.58, 1.0};
inline constexpr Cubic kEaseInCubic{0.55, 0.055, 0.675, 0.19};
inline constexpr Cubic kEaseOutCubic{0.215, 0.61, 0.355, 1.0};
inline constexpr Cubic kEaseInOutCubic{0.645, 0.045, 0.355, 1.0};
inline constexpr Cubic kEaseOutBack{0.175, 0.885, 0.32, 1.275};
inline constexpr Cubic kEaseInBack{0.6, -0.28, 0.735, 0.045};
inline constexpr Cubic kStandard{0.4, 0.0, 0.2, 1.0};
inline constexpr Cubic kDecelerate{0.0, 0.0, 0.2, 1.0};
inline constexpr Cubic kStandardDecelerate{0.0, 0.0, 0.0, 1.0};
inline constexpr Cubic kEmphasizedDecelerate{0.05, 0.7, 0.1, 1.0};
}  // namespace curves

// A critically or under-damped spring from 0 toward 1.
struct Spring {
  double mass = 1, stiffness = 200, damping = 16.97056274847714, velocity = 5;
  // Position at time t (seconds).
  double operator()(double seconds) const;
  // Whether it has come to rest within a tolerance.
  bool settled(double seconds) const;
};

// Zero when the desktop asks for no animations (gtk-enable-animations off), else `d`.
std::chrono::milliseconds MotionDuration(std::chrono::milliseconds d);

}  // namespace zelk::app::widgets
