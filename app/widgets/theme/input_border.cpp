/*
 * Scales and blends outlined borders, and strokes one with an optional gap in its top edge.
 * Painting asks for the notch first, clips it away if there is one, and then strokes the full
 * outline, so the curve itself never has to be split.
 */
#include "app/widgets/theme/input_border.h"

namespace zelk::app::widgets {

AppInputBorder AppInputBorder::scale(double t) const {
  return {{side_.color, side_.width * t}, radius_.scale(t), gap_padding_ * t};
}

AppInputBorder AppInputBorder::lerpFrom(const std::optional<AppInputBorder>& from, double t) const {
  if (!from) return scale(t);
  BorderSide side{colour::Lerp(from->side_.color, side_.color, t),
                  from->side_.width + (side_.width - from->side_.width) * t};
  // Colour, width and radii are mixed; the gap padding is taken whole from the starting border.
  return {side, Lerp(from->radius_, radius_, t), from->gap_padding_};
}

AppInputBorder AppInputBorder::lerpTo(const AppInputBorder& to, double t) const {
  BorderSide side{colour::Lerp(side_.color, to.side_.color, t), side_.width + (to.side_.width - side_.width) * t};
  return {side, Lerp(radius_, to.radius_, t), to.gap_padding_};
}

std::optional<Rect> AppInputBorder::notch(const Rect& rect, std::optional<double> gapStart, double gapExtent,
                                          double gapPercentage, TextDirection direction) const {
  if (!gapStart || gapExtent <= 0 || gapPercentage == 0) return std::nullopt;
  const double w = side_.width;
  const Rect inner = rect.deflate(w / 2);
  const double extent = (gapExtent + 2 * gap_padding_) * gapPercentage;
  // In left-to-right text `gapStart` is the label's left edge, otherwise its right edge. With
  // padding 4, extent 50 and percentage 1 the notch is 58 wide: a start of 12 gives 8, and from
  // the right a start of 100 gives 46.
  double start = direction == TextDirection::ltr ? *gapStart - gap_padding_ : *gapStart + gap_padding_ - extent;
  if (start < 0) start = 0;
  const double notchHeight = std::max(radius_.topLeft, radius_.topRight);
  return Rect{inner.x + start, inner.y - w, extent, notchHeight + 2 * w};
}

void AppInputBorder::paint(cairo_t* cr, const Rect& rect, std::optional<double> gapStart, double gapExtent,
                           double gapPercentage, TextDirection direction) const {
  // A stroke is centred on its path, so moving in by half the width keeps it inside `rect`.
  const Rect inner = rect.deflate(side_.width / 2);
  cairo_save(cr);
  if (auto cut = notch(rect, gapStart, gapExtent, gapPercentage, direction)) {
    // Everything but the notch: the rectangle around, minus the notch (even-odd).
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_rectangle(cr, rect.x - side_.width, rect.y - side_.width, rect.width + 2 * side_.width,
                    rect.height + 2 * side_.width);
    cairo_rectangle(cr, cut->x, cut->y, cut->width, cut->height);
    cairo_clip(cr);
  }
  // Clipping also cleared the path, so the two rectangles are not stroked with the outline.
  AppendSquircle(cr, inner, radius_);
  cairo_set_source_rgba(cr, side_.color.r, side_.color.g, side_.color.b, side_.color.a);
  cairo_set_line_width(cr, side_.width);
  cairo_stroke(cr);
  cairo_restore(cr);
}

}  // namespace zelk::app::widgets
