// Where the tiles of a packing grid land: each tile, in order, at the lowest column height
// where its span of adjacent columns is level (within about one pixel), the leftmost such run
// first. A narrow tile may fill the gap beside an earlier tall one; the grid is as tall as its
// highest column. Pure, so the editable grid can predict a drop outside layout.
#pragma once

#include <vector>

namespace zelk::app::widgets {

struct GridSlot {
  int column = 0;
  double top = 0;
  bool operator==(const GridSlot&) const = default;
};

struct GridGeometry {
  double stride = 0;  // one column's width plus one cross-axis gap
  std::vector<GridSlot> slots;
  double height = 0;
};

GridGeometry packGridSlots(const std::vector<int>& spans, int crossAxisCount, const std::vector<double>& extents,
                           double width, double crossAxisSpacing, double mainAxisSpacing);

// The slot a tile of span n takes over these column heights.
GridSlot GridOrigin(const std::vector<double>& heights, int span);

}  // namespace zelk::app::widgets
