/*
 * Evaluates easing curves by numeric search and springs by their closed formula, and turns
 * durations to zero when the desktop wants no motion.
 */
#include "app/widgets/motion/curve.h"

#include <gtk/gtk.h>

#include <cmath>

namespace zelk::app::widgets {

double Cubic::operator()(double t) const {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  // One coordinate of the Bézier at parameter m; the end points 0 and 1 leave just these three
  // terms.
  auto at = [](double a, double b, double m) {
    return 3 * a * (1 - m) * (1 - m) * m + 3 * b * (1 - m) * m * m + m * m * m;
  };
  double lo = 0, hi = 1;
  // Halving works because x grows with the parameter while x1 and x2 lie in 0..1; y may overshoot
  // freely.
  for (int i = 0; i < 60; ++i) {  // bisection on x, then y at that parameter
    double mid = (lo + hi) / 2;
    if (at(x1, x2, mid) < t)
      lo = mid;
    else
      hi = mid;
  }
  return at(y1, y2, (lo + hi) / 2);
}

double Spring::operator()(double s) const {
  const double w0 = std::sqrt(stiffness / mass);
  const double zeta = damping / (2 * std::sqrt(stiffness * mass));
  const double x0 = -1;  // offset from the rest position 1
  if (zeta < 1) {
    const double wd = w0 * std::sqrt(1 - zeta * zeta);
    // Chosen so that the slope at time 0 equals velocity.
    const double b = (velocity + zeta * w0 * x0) / wd;
    return 1 + std::exp(-zeta * w0 * s) * (x0 * std::cos(wd * s) + b * std::sin(wd * s));
  }
  const double b = velocity + w0 * x0;
  return 1 + std::exp(-w0 * s) * (x0 + b * s);
}

bool Spring::settled(double s) const {
  const double h = 1e-3;
  // Position alone is not enough: an overshooting spring passes through 1 at speed, so the slope
  // over 1 ms must be small too.
  return std::abs((*this)(s)-1) < 1e-3 && std::abs(((*this)(s + h) - (*this)(s)) / h) < 1e-2;
}

std::chrono::milliseconds MotionDuration(std::chrono::milliseconds d) {
  GtkSettings* settings = gtk_settings_get_default();
  gboolean enabled = TRUE;
  if (settings) g_object_get(settings, "gtk-enable-animations", &enabled, nullptr);
  return enabled ? d : std::chrono::milliseconds(0);
}

}  // namespace zelk::app::widgets
