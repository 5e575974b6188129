/*
 * Packs tiles by keeping one running height per column. For each tile in turn `packGridSlots` asks
 * `GridOrigin` for a place over those heights, then raises the columns the tile covers, so a later
 * tile does not move an earlier one.
 */
#include "app/widgets/grid/grid_slots.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelk::app::widgets {
namespace {

// Heights that differ by about a pixel count as level, so rounding in the tiles' own heights
// does not push a tile to the next run.
bool AtMost(double a, double b) { return a < b || std::abs(a - b) < 1.0000000001; }

}  // namespace

GridSlot GridOrigin(const std::vector<double>& heights, int span) {
  const int count = static_cast<int>(heights.size());
  GridSlot best{0, std::numeric_limits<double>::infinity()};
  for (int i = 0; i < count; ++i) {
    const double v = heights[i];
    // Only a top lower by about a pixel or more replaces the best, so near ties stay with the
    // earlier candidate.
    if (AtMost(best.top, v)) continue;
    int start = 0, length = 0;
    for (int j = 0; length < span && j < count && count - j >= span - length; ++j) {
      if (AtMost(heights[j], v)) {
        if (++length == span) best = {start, v};
      } else {
        start = j + 1;
        length = 0;
      }
    }
  }
  return best;
}

GridGeometry packGridSlots(const std::vector<int>& spans, int crossAxisCount, const std::vector<double>& extents,
                           double width, double crossAxisSpacing, double mainAxisSpacing) {
  GridGeometry g;
  g.stride = (width + crossAxisSpacing) / crossAxisCount;
  std::vector<double> heights(crossAxisCount, 0.0);
  for (size_t i = 0; i < spans.size(); ++i) {
    // A span wider than the grid would find no run and come back with an infinite top.
    const int n = std::clamp(spans[i], 1, crossAxisCount);
    GridSlot slot = GridOrigin(heights, n);
    g.slots.push_back(slot);
    for (int c = slot.column; c < slot.column + n; ++c) heights[c] = slot.top + extents[i] + mainAxisSpacing;
  }
  // The highest column ends with a gap: one reaching 270 with gaps of 10 makes a grid 260 high.
  g.height = spans.empty() ? 0 : *std::max_element(heights.begin(), heights.end()) - mainAxisSpacing;
  return g;
}

}  // namespace zelk::app::widgets
