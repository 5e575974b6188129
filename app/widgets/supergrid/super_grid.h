// SuperGrid: the editable form of the packing grid. Every tile jiggles and carries a delete
// badge; a tile dragged over another makes the tiles glide to where they would be packed with it
// in that place (120 ms after the last tile entered), and dropped it springs into its slot and
// the new order is committed; a deleted tile shrinks away, the others glide into the gap and the
// shorter list is committed. `onChanged` runs after every commit; the owner reads the list back
// with `snapshotChildren`, after `landingDone`. Tiles cannot be added: a new list takes a new
// grid. Main loop only.
#pragma once

#include <gtkmm/gesturedrag.h>
#include <gtkmm/widget.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/widgets/grid/grid.h"
#include "app/widgets/motion/animation.h"
#include "app/widgets/supergrid/deletable_tile.h"

namespace zelk::app::widgets {

struct SuperGridTile {
  Gtk::Widget* content = nullptr;  // managed: the grid takes it
  GridItem item;
  bool operator==(const SuperGridTile&) const = default;
};

class SuperGrid : public Gtk::Widget {
 public:
  SuperGrid(std::vector<SuperGridTile> children, int crossAxisCount, double mainAxisSpacing, double crossAxisSpacing,
            std::function<void()> onChanged, std::string removeTooltip = "Remove");
  ~SuperGrid() override;

  size_t length() const { return items_.size(); }
  // The list as it will be: the new order once a drop was let go, without the tile a deletion
  // takes out.
  std::vector<SuperGridTile> snapshotChildren() const { return pending_ ? *pending_ : working_; }
  int crossCount() const { return count_; }
  // Calls back at once with true when no drop is landing; else when it lands (true) or is
  // cancelled (false).
  void landingDone(std::function<void(bool committed)> then);

  // What the tests read: the display order (committed indices), the tile of a committed
  // index, and the phases.
  const std::vector<int>& order() const { return order_; }
  DeletableTile& tile(size_t committedIndex) { return *tiles_.at(committedIndex); }
  bool dragging() const { return dragging_; }
  bool landing() const { return landing_index_ >= 0; }
  bool gliding() const { return glide_.running(); }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override { return Gtk::SizeRequestMode::HEIGHT_FOR_WIDTH; }
  void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
                     int& naturalBaseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  struct Box {
    double x = 0, y = 0, width = 0, height = 0;
  };
  void Build();
  bool CaptureLayout();
  void DragStarted(int index, double x, double y);
  void DragUpdate(double dx, double dy);
  void DragEnd();
  void ScheduleHover(int index);
  void Hover(int index);
  // Glides every tile to its packed place for the display order; `done` learns whether the
  // glide ran to its end.
  void Transform(std::function<void(bool)> done);
  void Delete(int index);
  void Commit(std::vector<SuperGridTile> list);
  void ResetDragState();
  void FinishLanding(bool committed);
  void Restyle();
  bool Tick(const Glib::RefPtr<Gdk::FrameClock>& clock);
  std::optional<int> TileAt(double x, double y) const;
  void PaintLifted(GtkSnapshot* s, DeletableTile& tile, double x, double y, double lift);

  std::vector<SuperGridTile> items_;    // committed
  std::vector<SuperGridTile> working_;  // what snapshotChildren returns
  std::optional<std::vector<SuperGridTile>> pending_;
  std::vector<DeletableTile*> tiles_;  // by committed index
  std::vector<int> order_;
  int count_;
  double main_spacing_, cross_spacing_;
  std::function<void()> on_changed_;
  std::string remove_tooltip_;
  Grid* grid_ = nullptr;

  bool dragging_ = false;
  int drag_index_ = -1, drag_position_ = -1, entered_ = -1;
  std::vector<Box> boxes_;  // captured, by committed index
  double grid_width_ = 0;
  double target_x_ = 0, target_y_ = 0;         // where the dragged tile will land
  double drag_x_ = 0, drag_y_ = 0;             // the dragged tile's top left, in grid coordinates
  double grab_x_ = 0, grab_y_ = 0;             // the pointer inside it
  std::map<int, std::pair<Box, Box>> glides_;  // committed index: from and to translation (x, y)
  Animation glide_;
  std::function<void(bool)> glide_done_;
  guint hover_timer_ = 0;
  int hover_index_ = -1;

  int landing_index_ = -1;
  double land_from_x_ = 0, land_from_y_ = 0, land_value_ = 0;
  int64_t land_start_ = -1;
  std::vector<std::function<void(bool)>> landing_waiters_;
  std::vector<SuperGridTile> landing_list_;

  guint tick_ = 0;
  int64_t shake_start_ = -1;
  double shake_ = 0;
};

}  // namespace zelk::app::widgets
