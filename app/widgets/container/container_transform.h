// The container transform in its fade form, as numbers: where the growing box is, how round,
// what colour, and how opaque the closed widget and the page are at a point of the route's
// 0..1 animation. The widget (open_container.h) paints what this says; tests call it alone.
#pragma once

#include <vector>

#include "app/widgets/colour/colour.h"
#include "app/widgets/motion/animation.h"
#include "app/widgets/theme/shape.h"

namespace zelk::app::widgets {

using colour::Color;

// Pieces of a 0..1 timeline, each a linear tween over its share (weight) of the whole.
// `flipped` keeps each piece's tween and gives piece i the weight of piece (count - 1 - i), so
// the timeline run backwards holds its constant ends for as long as it did forwards.
class TweenSequence {
 public:
  struct Item {
    double from, to, weight;
  };
  explicit TweenSequence(std::vector<Item> items);
  double operator()(double t) const;
  TweenSequence flipped() const;

 private:
  std::vector<Item> items_;
  double total_ = 0;
};

// The page's opacity, and the share of the way from the closed colour to the open one: none for
// the first fifth, rising over the second, all for the rest. Closing runs its flipped form.
const TweenSequence& FadeSequence();
const TweenSequence& FlippedFadeSequence();

struct ContainerShape {
  Rect bounds;  // in the navigator's coordinates
  double radius = 0;
  Color color;
};

struct ContainerFrame {
  Rect bounds;
  double radius = 0;
  Color color;
  double closedOpacity = 1;  // the closed widget's copy under the page
  double openOpacity = 0;    // the page
  bool completed = false;    // the page alone, at the navigator's size
};

// Whether the direction changed in mid-flight: the last two statuses both running.
bool TransitionWasInterrupted(Animation::Status last, Animation::Status current);

// The frame at `value` of the route's animation while it has `status`. The box and radius move
// along the standard easing (its flipped form when closing, the same curve both ways after an
// interruption); the fades and the colour follow the uncurved value, their sequences flipped
// when closing normally.
ContainerFrame ContainerTransformAt(double value, Animation::Status status, bool interrupted,
                                    const ContainerShape& closed, const ContainerShape& open);

}  // namespace zelk::app::widgets
