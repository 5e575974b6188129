// Grid: tiles in `crossAxisCount` equal columns, packed by `packGridSlots`. A tile spans whole
// columns and is as tall as its content or as a whole number of square cells (a cell is as
// tall as a column's stride, less the gap). Children are clipped only when the grid is given
// less height than the packing needs.
#pragma once

#include <gtkmm/widget.h>

#include <optional>
#include <vector>

#include "app/widgets/grid/grid_slots.h"

namespace zelk::app::widgets {

struct GridItem {
  int crossAxisCellCount = 1;
  std::optional<int> mainAxisCellCount;  // none: the content's height
  bool operator==(const GridItem&) const = default;
};

class Grid : public Gtk::Widget {
 public:
  Grid(int crossAxisCount, double mainAxisSpacing, double crossAxisSpacing);
  ~Grid() override;

  // Adds a tile at the end; the grid owns the widget.
  void append(Gtk::Widget& child, GridItem item);
  void setItem(Gtk::Widget& child, GridItem item);
  // Takes a tile out (the widget goes with it).
  void remove(Gtk::Widget& child);
  // The same tiles in the given order.
  void reorder(const std::vector<Gtk::Widget*>& order);
  void setCrossAxisCount(int count);
  void setSpacing(double mainAxis, double crossAxis);

  bool overflowed() const { return overflow_; }
  // Layouts made so far; unchanged settings request none.
  int layoutCount() const { return layouts_; }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override { return Gtk::SizeRequestMode::HEIGHT_FOR_WIDTH; }
  void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
                     int& naturalBaseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  struct Tile {
    Gtk::Widget* widget;
    GridItem item;
  };
  // The tiles' extents at a width, and the packing.
  GridGeometry Pack(double width, std::vector<double>* extents) const;

  std::vector<Tile> tiles_;
  int count_;
  double main_spacing_;
  double cross_spacing_;
  bool overflow_ = false;
  int layouts_ = 0;
};

}  // namespace zelk::app::widgets
