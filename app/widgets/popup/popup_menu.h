// The kit's popup menu. A trigger opens a card anchored at its right edge (covering it, 8
// above its top) over the page; a row with children opens a sub-level that grows out of the
// row on top of the level below, which recedes (5% smaller and 6% darker per level above it)
// until the sub-level closes again (its header row, or the back action). A tap outside closes
// the whole menu; a leaf row closes it and then runs its action. Main loop only.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/widget.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/widgets/motion/animation.h"

namespace zelk::app::widgets {

struct PopupMenuItem {
  std::string label;
  std::optional<std::string> icon;
  // A leaf without an action is shown disabled.
  std::function<void()> onPressed;
  std::vector<PopupMenuItem> children;
};

// The width a level of the menu takes, derived from the opened sub-levels.
struct PopupLevelGeometry {
  double top = 0, startWidth = 0, targetWidth = 0, maxWidth = 0;
  bool operator==(const PopupLevelGeometry&) const = default;
};
// One opened sub-level: the tapped row's index in its level, its top in the menu and the width
// the sub-level starts from.
struct PopupStep {
  size_t index = 0;
  double rowTop = 0, startWidth = 0;
};
// The levels the steps open over `items`: the first level, then one per step that finds an
// item with children; stops at the first step that does not.
std::vector<PopupLevelGeometry> PopupLevels(const std::vector<PopupMenuItem>& items,
                                            const std::vector<PopupStep>& steps, double minWidth, double maxWidth);
// The scale and scrim opacity of a level `depth` levels under the active one, at the recede
// curves' values (1 when the active level is fully open).
double RecedeScale(int depth, double scaleCurve);
double RecedeScrim(int depth, double scrimCurve);

class PopupMenu : public Gtk::Widget {
 public:
  PopupMenu(std::vector<PopupMenuItem> items, double minWidth, double maxWidth, std::function<void()> close);
  ~PopupMenu() override;

  // Closes the top sub-level; false when only the first level is open.
  bool popLevel();
  size_t depth() const { return steps_.size(); }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override { return Gtk::SizeRequestMode::CONSTANT_SIZE; }
  void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minBaseline,
                     int& natBaseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  void Rebuild();
  void Open(size_t index, Gtk::Widget& row);
  Gtk::Widget* LevelCard(const std::vector<PopupMenuItem>& items, const PopupMenuItem* parent, bool active);
  // The card width of level i at the current animation value.
  void WidthRange(size_t i, int& low, int& high) const;

  std::vector<PopupMenuItem> items_;
  double min_width_, max_width_;
  std::function<void()> close_;
  std::vector<PopupStep> steps_;
  std::vector<PopupLevelGeometry> levels_;
  std::vector<Gtk::Widget*> cards_;
  Animation animation_;
  bool popping_ = false;
};

// Opens the menu over the page at the trigger (160 to 280 wide, as every caller has it).
void ShowPopupMenu(Gtk::Widget& trigger, std::vector<PopupMenuItem> items, double minWidth = 160,
                   double maxWidth = 280);
// The usual trigger: an icon button with the vertical dots that opens the menu the builder
// gives at the time of the press.
Gtk::Button* PopupMenuButton(const std::string& tooltip, std::function<std::vector<PopupMenuItem>()> items);

}  // namespace zelk::app::widgets
