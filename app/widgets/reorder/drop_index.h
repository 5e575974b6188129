// Where a dragged row lands: the index it takes once taken out of its old place, counted from
// the rows' centres; none when it lands on its own place.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace zelk::app::widgets {

// `centres`: each row's centre in the column as laid out before the drag; `from`: the dragged
// row; `draggedCentre`: that row's centre where it is now.
std::optional<size_t> DropIndex(const std::vector<double>& centres, size_t from, double draggedCentre);

}  // namespace zelk::app::widgets
