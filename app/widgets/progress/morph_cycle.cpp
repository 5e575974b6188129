/*
 * Turns seconds into the morph's progress and the shape's angle, and steps to the next pair of
 * shapes.
 */
#include "app/widgets/progress/morph_cycle.h"

#include <algorithm>
#include <cmath>

namespace zelk::app::widgets {

double MorphCycle::progress(double seconds) const {
  if (spring_.settled(seconds)) return 1;
  // Keeps a spring value outside 0..1 from carrying the morph past either shape.
  return std::clamp(spring_(seconds), 0.0, 1.0);
}

void MorphCycle::advance() {
  index_ = (index_ + 1) % static_cast<int>(kSequence.size());
  base_rotation_ = std::fmod(base_rotation_ + 90, 360);
}

double MorphCycle::rotation(double stepSeconds, double totalSeconds) const {
  const double turn = std::fmod(totalSeconds / kTurnSeconds, 1.0);
  return 90 * progress(stepSeconds) + base_rotation_ + 360 * turn;
}

}  // namespace zelk::app::widgets
