// MetaChip: a static one-line label on a rounded superellipse of radius 8. CommonChip: the same
// surface holding a label that can be tapped and, with a delete handler, a close icon of its
// own; a tap on the icon calls only the delete handler.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <functional>
#include <string>
#include <vector>

namespace zelk::app::widgets {

// The chip surface: surface container highest with an outline-variant side.
class ChipSurface : public Gtk::Box {
 public:
  ChipSurface();

 protected:
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;
};

class MetaChip : public ChipSurface {
 public:
  explicit MetaChip(const std::string& label);
};

class CommonChip : public ChipSurface {
 public:
  // `closeTooltip` names the close icon for the accessibility bus and the tooltip.
  CommonChip(const std::string& label, std::function<void()> onPressed = {}, std::function<void()> onDelete = {},
             const std::string& closeTooltip = "");

  Gtk::Button* labelButton() { return label_button_; }
  Gtk::Button* closeButton() { return close_; }

 private:
  Gtk::Button* label_button_ = nullptr;
  Gtk::Button* close_ = nullptr;
};

// Compact buttons: a filled one with 8 at the sides, and an icon button with a 20 icon.
Gtk::Button* CompactFilledButton(const std::string& label, std::function<void()> onPressed, bool tonal = false);
Gtk::Button* CompactIconButton(const std::string& iconName, const std::string& tooltip, std::function<void()> onPressed,
                               bool tonal = false);

}  // namespace zelk::app::widgets

namespace zelk::app::widgets {
// The buttons of an app bar or a header in a row: `space` between each pair and 8 after the
// last (an empty list gives just the 8). The row takes the widgets.
Gtk::Box* GenActions(const std::vector<Gtk::Widget*>& actions, int space = 4);
// The same as the list of widths the row holds: button, gap, button, ..., 8.
std::vector<int> GenActionGaps(size_t count, int space = 4);
}  // namespace zelk::app::widgets
