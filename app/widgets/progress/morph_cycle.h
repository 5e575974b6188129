// The loading indicator's cycle: a spring carries the shape from one of seven shapes to the
// next while a quarter turn is added; a step lasts at least 650 ms. Pure, driven by the time
// since the step began.
#pragma once

#include <array>

#include "app/widgets/motion/curve.h"
#include "app/widgets/shapes/shapes.h"

namespace zelk::app::widgets {

class MorphCycle {
 public:
  static constexpr std::array<MaterialShape, 7> kSequence = {
      MaterialShape::softBurst, MaterialShape::cookie9, MaterialShape::pentagon, MaterialShape::pill,
      MaterialShape::sunny,     MaterialShape::cookie4, MaterialShape::oval};
  static constexpr double kMinimumStepSeconds = 0.65;
  static constexpr double kTurnSeconds = 4.666;

  // The progress of the current morph (0..1) at `seconds` into the step.
  double progress(double seconds) const;
  // Whether the step is over: the spring came to rest and 650 ms have passed.
  bool stepDone(double seconds) const { return seconds >= kMinimumStepSeconds && spring_.settled(seconds); }
  // The next step: the next shape, a quarter turn more.
  void advance();

  int index() const { return index_; }
  double baseRotation() const { return base_rotation_; }
  MaterialShape from() const { return kSequence[index_]; }
  MaterialShape to() const { return kSequence[(index_ + 1) % kSequence.size()]; }
  // The angle (degrees) the shape stands at: the morph's quarter turn, the base and the
  // steady turn of the whole indicator.
  double rotation(double stepSeconds, double totalSeconds) const;

 private:
  Spring spring_{};
  int index_ = 0;
  double base_rotation_ = 90;
};

}  // namespace zelk::app::widgets
