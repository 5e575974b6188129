/*
 * Pure geometry for a segmented bar: sizes the segments, finds the one at a position, and places,
 * limits and shrinks the thumb. Spans are expected from left to right.
 */
#include "app/widgets/tabbar/segmented_layout.h"

#include <algorithm>

namespace zelk::app::widgets {

// The maximum wins over the widest label. Three segments with short labels and a minimum of 302
// get (302 - 2) / 3 = 100 each.
SegmentedLayout segmentedLayout(int n, double widest, double minWidth, double maxWidth) {
  if (n <= 0) return {0, std::max(0.0, minWidth)};
  const double gaps = n - 1;
  double w = std::max((minWidth - gaps) / n, widest + kSegmentExtraWidth);
  w = std::min(w, (maxWidth - gaps) / n);
  const double total = std::clamp(n * w + gaps, minWidth, maxWidth);
  return {w, total};
}

int closestSegment(const std::vector<Span>& segments, double x) {
  if (segments.empty()) return 0;
  int k = 0;
  for (const Span& s : segments) {
    // True once x is not past the right edge, so a gap belongs to the segment after it: between
    // 100 and 101, the second.
    if (x <= std::clamp(x, s.left, s.right)) break;
    ++k;
  }
  return std::min(k, static_cast<int>(segments.size()) - 1);
}

ThumbRect thumbFor(const std::vector<Span>& segments, int index, double height) {
  const Span& s = segments.at(static_cast<size_t>(index));
  return {s.left - 1, 0, s.right - s.left + 2, height};
}

ThumbRect clampThumb(const ThumbRect& rect, const std::vector<Span>& segments) {
  if (segments.empty()) return rect;
  const double left = std::max(rect.x, segments.front().left - 1);
  const double right = std::min(rect.x + rect.width, segments.back().right + 1);
  return {left, rect.y, std::max(0.0, right - left), rect.height};
}

ThumbRect scaleThumb(const ThumbRect& rect, double k, int index, int count) {
  const double w = rect.width * k, h = rect.height * k;
  double cx = rect.x + rect.width / 2;
  if (index == 0) {
    cx -= (rect.width - w) / 2;
  } else if (index == count - 1) {
    cx += (rect.width - w) / 2;
  }
  const double cy = rect.y + rect.height / 2;
  return {cx - w / 2, cy - h / 2, w, h};
}

}  // namespace zelk::app::widgets
