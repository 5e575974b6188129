// Where a row stands in its section, which rounds the section's outer corners.
#pragma once

#include <cstddef>

namespace zelk::app::widgets {

enum class ItemPosition { start, middle, end, startAndEnd };

inline ItemPosition PositionOf(size_t index, size_t count) {
  if (count == 1) return ItemPosition::startAndEnd;
  if (index == count - 1) return ItemPosition::end;
  if (index > 0) return ItemPosition::middle;
  return ItemPosition::start;
}
inline bool IsStart(ItemPosition p) { return p == ItemPosition::start || p == ItemPosition::startAndEnd; }
inline bool IsEnd(ItemPosition p) { return p == ItemPosition::end || p == ItemPosition::startAndEnd; }

}  // namespace zelk::app::widgets
