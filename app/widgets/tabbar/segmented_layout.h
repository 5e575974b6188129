// The geometry of the segmented tab bar apart from drawing: equal segment widths from the
// widest label and the width allowed, the nearest segment of a position, the thumb kept inside
// the bar and its press scale anchored at the bar's ends.
#pragma once

#include <vector>

namespace zelk::app::widgets {

struct SegmentedLayout {
  double segment = 0;  // every segment's width
  double total = 0;    // the bar's width: the segments and their 1-pixel gaps
};

inline constexpr double kSegmentMinHeight = 28;
inline constexpr double kSegmentExtraWidth = 20;

// n segments whose widest content is `widest`, in a width allowed from minWidth to maxWidth.
SegmentedLayout segmentedLayout(int n, double widest, double minWidth, double maxWidth);

struct Span {
  double left = 0, right = 0;
};

// The index of the segment nearest to x: a position left of the first gives 0, right of the
// last the last, inside a gap the following segment.
int closestSegment(const std::vector<Span>& segments, double x);

struct ThumbRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ThumbRect&) const = default;
};

// The thumb of segment `index`: its box widened by 1 on either side.
ThumbRect thumbFor(const std::vector<Span>& segments, int index, double height);
// The rectangle held within 1 of the bar's ends.
ThumbRect clampThumb(const ThumbRect& rect, const std::vector<Span>& segments);
// Scaled by k, keeping the left edge for the first segment, the right edge for the last, the
// centre in between.
ThumbRect scaleThumb(const ThumbRect& rect, double k, int index, int count);

}  // namespace zelk::app::widgets
