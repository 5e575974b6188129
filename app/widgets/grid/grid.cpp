/*
 * Places child widgets as tiles in equal columns. Methods that change the tile list or a setting
 * queue a resize, and GTK then asks for a height at a width and allocates. Both steps run `Pack`
 * afresh at their width, with no result kept between them, so the height asked for and the places
 * given come from the same arithmetic. The order of the tile list is the packing order.
 */
#include "app/widgets/grid/grid.h"

#include <gtkmm/snapshot.h>

#include <algorithm>

#include <cmath>
#include "app/widgets/context/context.h"

namespace zelk::app::widgets {

Grid::Grid(int crossAxisCount, double mainAxisSpacing, double crossAxisSpacing)
    : Glib::ObjectBase("ZelkGrid"),
      count_(std::max(1, crossAxisCount)),
      main_spacing_(mainAxisSpacing),
      cross_spacing_(crossAxisSpacing) {
  // Tiles hold raw pointers, so the list is emptied along with the children.
  signal_destroy().connect([this] {
    UnparentAll(*this);
    tiles_.clear();
  });
}

Grid::~Grid() { UnparentAll(*this); }

void Grid::append(Gtk::Widget& child, GridItem item) {
  child.set_parent(*this);
  tiles_.push_back({&child, item});
  queue_resize();
}

void Grid::setItem(Gtk::Widget& child, GridItem item) {
  for (auto& t : tiles_)
    if (t.widget == &child && !(t.item == item)) {
      t.item = item;
      queue_resize();
    }
}

void Grid::remove(Gtk::Widget& child) {
  auto it = std::find_if(tiles_.begin(), tiles_.end(), [&](const Tile& t) { return t.widget == &child; });
  if (it == tiles_.end()) return;
  // The entry goes before `unparent`, which may drop the last reference and leave the pointer
  // dangling.
  tiles_.erase(it);
  child.unparent();
  queue_resize();
}

void Grid::reorder(const std::vector<Gtk::Widget*>& order) {
  std::vector<Tile> next;
  // Each tile is copied with its item. A widget that is not in the grid is skipped, and the new
  // list takes over only if its length matches.
  for (Gtk::Widget* w : order) {
    auto it = std::find_if(tiles_.begin(), tiles_.end(), [&](const Tile& t) { return t.widget == w; });
    if (it != tiles_.end()) next.push_back(*it);
  }
  if (next.size() != tiles_.size()) return;  // not the same tiles
  tiles_ = std::move(next);
  queue_resize();
}

void Grid::setCrossAxisCount(int count) {
  // At least one column, because the stride is divided by this count.
  count = std::max(1, count);
  if (count == count_) return;
  count_ = count;
  queue_resize();
}

void Grid::setSpacing(double mainAxis, double crossAxis) {
  if (mainAxis == main_spacing_ && crossAxis == cross_spacing_) return;
  main_spacing_ = mainAxis;
  cross_spacing_ = crossAxis;
  queue_resize();
}

GridGeometry Grid::Pack(double width, std::vector<double>* extents) const {
  const double stride = (width + cross_spacing_) / count_;
  std::vector<int> spans;
  extents->clear();
  for (const auto& t : tiles_) {
    const int span = std::min(t.item.crossAxisCellCount, count_);
    spans.push_back(span);
    // A tile also covers the gaps inside its span: at width 790 with 8 columns and gaps of 10 the
    // stride is 100, so a span of 4 is 390 wide.
    const double tileWidth = span * stride - cross_spacing_;
    if (t.item.mainAxisCellCount) {
      extents->push_back(*t.item.mainAxisCellCount * stride - main_spacing_);
    } else {
      int min = 0, nat = 0, b1 = 0, b2 = 0;
      t.widget->measure(Gtk::Orientation::VERTICAL, std::max(0, static_cast<int>(tileWidth)), min, nat, b1, b2);
      extents->push_back(nat);
    }
  }
  return packGridSlots(spans, count_, *extents, width, cross_spacing_, main_spacing_);
}

void Grid::measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
                         int& naturalBaseline) const {
  minimumBaseline = naturalBaseline = -1;
  if (orientation == Gtk::Orientation::HORIZONTAL) {
    // No width is asked for: the parent decides it, and the height follows from it.
    minimum = natural = 0;
    return;
  }
  std::vector<double> extents;
  const double width = forSize < 0 ? 0 : forSize;
  minimum = natural = static_cast<int>(std::ceil(Pack(width, &extents).height));
}

void Grid::size_allocate_vfunc(int width, int height, int) {
  ++layouts_;
  std::vector<double> extents;
  GridGeometry g = Pack(width, &extents);
  for (size_t i = 0; i < tiles_.size(); ++i) {
    const int span = std::min(tiles_[i].item.crossAxisCellCount, count_);
    Gtk::Allocation a(
        static_cast<int>(std::round(g.slots[i].column * g.stride)), static_cast<int>(std::round(g.slots[i].top)),
        static_cast<int>(std::round(span * g.stride - cross_spacing_)), static_cast<int>(std::round(extents[i])));
    tiles_[i].widget->size_allocate(a, -1);
  }
  // Half a pixel of slack lets a fraction pass: a packing of 260.4 in a height of 260 is not
  // clipped, one of 261 is.
  overflow_ = g.height > height + 0.5;
  set_overflow(overflow_ ? Gtk::Overflow::HIDDEN : Gtk::Overflow::VISIBLE);
}

void Grid::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  for (auto& t : tiles_) snapshot_child(*t.widget, snapshot);
}

}  // namespace zelk::app::widgets
