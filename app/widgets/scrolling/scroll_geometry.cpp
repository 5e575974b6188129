/*
 * Turns a scroll position into a fraction, the fraction into the thumb's centre, and that centre
 * into the pill's, without keeping state.
 */
#include "app/widgets/scrolling/scroll_geometry.h"

#include <cmath>

namespace zelk::app::widgets {

double ScrollFraction(const ScrollPosition& p) {
  const double range = p.maxExtent - p.minExtent;
  return range > 0 ? std::clamp((p.pixels - p.minExtent) / range, 0.0, 1.0) : 0.0;
}

double ThumbCenter(const ScrollPosition& p, TrackPadding padding, double height, ScrollLayout layout) {
  const double v = padding.top + padding.bottom;
  const double fraction = ScrollFraction(p);
  const double content = p.maxExtent + p.viewport - v;
  const double thumbFraction = content > 0 ? std::clamp((p.viewport - v) / content, 0.0, 1.0) : 1.0;
  const double track = std::max(height - v, 0.0);
  // Offsets 0 to 100000 with a viewport and track of 400 give a thumb of about 1.6, raised to 48;
  // a track shorter than 48 caps it.
  const double thumb = std::clamp(std::max(thumbFraction * track, 48.0), 0.0, track);
  const double along = layout == ScrollLayout::reversed ? 1 - fraction : fraction;
  return padding.top + along * (track - thumb) + thumb / 2;
}

std::optional<double> PillCenter(const ScrollPosition& p, TrackPadding padding, double height, double bottomInset,
                                 double pillHeight, ScrollLayout layout) {
  if (!(p.maxExtent > p.minExtent)) return std::nullopt;
  const double half = pillHeight / 2;
  const double available = std::max(height - bottomInset - 8, 0.0);
  // With less room than a pill the upper bound would fall below the lower one, which std::clamp
  // does not allow.
  return std::clamp(ThumbCenter(p, padding, height, layout), half, std::max(half, available - half));
}

}  // namespace zelk::app::widgets
