/*
 * Computes the container transform from plain numbers, with no widget involved and no progress
 * kept between calls. ContainerTransformAt picks a curve and a fade sequence from the status, then
 * applies the curve to the box and radius and the fade to the page's opacity and the colour. Both
 * fade sequences are built once, on first use, the flipped one from the plain one.
 */
#include "app/widgets/container/container_transform.h"

#include <algorithm>

#include "app/widgets/motion/curve.h"

namespace zelk::app::widgets {

TweenSequence::TweenSequence(std::vector<Item> items) : items_(std::move(items)) {
  for (const Item& i : items_) total_ += i.weight;
}

double TweenSequence::operator()(double t) const {
  if (items_.empty()) return 0;
  t = std::clamp(t, 0.0, 1.0);
  double start = 0;
  for (const Item& i : items_) {
    const double end = start + i.weight / total_;
    // A boundary belongs to the earlier piece, and the last piece takes whatever rounding leaves
    // past the sum of the shares. For the fade at 0.3 the second piece runs from 0.2 to 0.4, so
    // local is 0.5 and the result 0.5.
    if (t <= end || &i == &items_.back()) {
      const double local = end > start ? std::clamp((t - start) / (end - start), 0.0, 1.0) : 1.0;
      return i.from + (i.to - i.from) * local;
    }
    start = end;
  }
  return items_.back().to;
}

TweenSequence TweenSequence::flipped() const {
  std::vector<Item> items = items_;
  // Weights are read from items_ because the copy's are being overwritten: 1/5, 1/5, 3/5 become
  // 3/5, 1/5, 1/5.
  for (size_t i = 0; i < items.size(); ++i) items[i].weight = items_[items.size() - 1 - i].weight;
  return TweenSequence(std::move(items));
}

const TweenSequence& FadeSequence() {
  static const TweenSequence s({{0, 0, 1.0 / 5}, {0, 1, 1.0 / 5}, {1, 1, 3.0 / 5}});
  return s;
}

const TweenSequence& FlippedFadeSequence() {
  static const TweenSequence s = FadeSequence().flipped();
  return s;
}

namespace {

Rect LerpRect(const Rect& a, const Rect& b, double t) {
  return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.width + (b.width - a.width) * t,
          a.height + (b.height - a.height) * t};
}

bool Running(Animation::Status s) { return s == Animation::Status::forward || s == Animation::Status::reverse; }

}  // namespace

bool TransitionWasInterrupted(Animation::Status last, Animation::Status current) {
  return Running(last) && Running(current);
}

ContainerFrame ContainerTransformAt(double value, Animation::Status status, bool interrupted,
                                    const ContainerShape& closed, const ContainerShape& open) {
  value = std::clamp(value, 0.0, 1.0);
  ContainerFrame f;
  if (status == Animation::Status::completed) {
    f.bounds = open.bounds;
    f.radius = open.radius;
    f.color = open.color;
    f.closedOpacity = 0;
    f.openOpacity = 1;
    f.completed = true;
    return f;
  }
  // A reverse that cuts an opening short keeps the forward curve and fades, so the box does not
  // jump at the turn.
  const bool closing = status == Animation::Status::reverse && !interrupted;
  const Cubic curve = closing ? curves::kStandard.flipped() : curves::kStandard;
  const double curved = curve(value);
  f.bounds = LerpRect(closed.bounds, open.bounds, curved);
  f.radius = closed.radius + (open.radius - closed.radius) * curved;
  const TweenSequence& fade = closing ? FlippedFadeSequence() : FadeSequence();
  f.openOpacity = fade(value);
  f.color = Lerp(closed.color, open.color, fade(value));
  f.closedOpacity = 1;  // the fade form keeps the closed widget opaque under the page
  return f;
}

}  // namespace zelk::app::widgets
