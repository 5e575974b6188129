// The arithmetic of the scrolling aids, apart from any widget: where the scrollbar thumb's
// centre is, where the hint pill sits beside it, whether a list's data changed so that it
// should scroll to its end, and when a position counts as at its end.
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace zelk::app::widgets {

// A scroll position: the offset between the least and the greatest offsets, and the length of
// the visible part.
struct ScrollPosition {
  double pixels = 0;
  double minExtent = 0;
  double maxExtent = 0;
  double viewport = 0;
};

// Keeps clear of the scrollbar's track at its two ends.
struct TrackPadding {
  double top = 0;
  double bottom = 0;
};

// Offset 0 shown at the bottom (a list of the newest lines, built from its end), or at the top.
enum class ScrollLayout { reversed, normal };

// The thumb's centre along a track `height` long, at least 48 long itself.
double ThumbCenter(const ScrollPosition& position, TrackPadding padding, double height,
                   ScrollLayout layout = ScrollLayout::reversed);

// The top of the hint pill (its centre line) beside the thumb: kept half a pill from the top and
// from the available height (the height less the bottom inset and 8). None when the content
// fits its viewport.
std::optional<double> PillCenter(const ScrollPosition& position, TrackPadding padding, double height,
                                 double bottomInset, double pillHeight, ScrollLayout layout = ScrollLayout::reversed);

// The fraction of the way from the least to the greatest offset, in 0..1.
double ScrollFraction(const ScrollPosition& position);

inline bool IsAtEnd(const ScrollPosition& position) { return std::abs(position.maxExtent - position.pixels) < 1e-10; }

// Whether new data asks a list kept at its end to scroll there: another length, or another
// last item; the same list, or two empty ones, never.
template <class T>
bool DataSourceChanged(const std::vector<T>& before, const std::vector<T>& after) {
  if (&before == &after) return false;
  if (before.size() != after.size()) return true;
  if (before.empty()) return false;
  return !(before.back() == after.back());
}

}  // namespace zelk::app::widgets
