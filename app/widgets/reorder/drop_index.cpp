#include "app/widgets/reorder/drop_index.h"

namespace zelk::app::widgets {

std::optional<size_t> DropIndex(const std::vector<double>& centres, size_t from, double draggedCentre) {
  if (from >= centres.size()) return std::nullopt;
  // Its new index is the number of the other rows whose centre it has passed or not reached.
  size_t to = 0;
  for (size_t i = 0; i < centres.size(); ++i)
    if (i != from && centres[i] < draggedCentre) ++to;
  if (to == from) return std::nullopt;
  return to;
}

}  // namespace zelk::app::widgets
