// ListItem: the settings row, a list tile (leading widget, title, subtitle, trailing widget)
// whose tap is chosen by its kind: plain (its own callback), toggle (a switch; a tap anywhere
// flips it), radio (a radio of a group; a tap calls the row's callback) or options (opens the
// options dialog and passes its answer on, none when dismissed).
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/label.h>
#include <gtkmm/switch.h>

#include <functional>
#include <optional>
#include <string>

#include "app/common/async/future.h"
#include "app/widgets/card/info_header.h"

namespace zelk::app::widgets {

struct ListTileOptions {
  std::string title;
  std::optional<std::string> subtitle;
  Gtk::Widget* leading = nullptr;   // managed; the row takes it
  Gtk::Widget* trailing = nullptr;  // managed; the row takes it
  std::optional<Insets> padding;    // none: the kind's default
  double minVerticalPadding = 12;
  std::optional<double> minTileHeight;
  std::optional<double> horizontalTitleGap;  // none: 16
};

// The tile's content: leading, the title block, trailing.
class ListTile : public Gtk::Box {
 public:
  explicit ListTile(const ListTileOptions& options, Insets defaultPadding);
  Gtk::Label& title() { return *title_; }
  Gtk::Label* subtitle() { return subtitle_; }
  void setSubtitle(const std::string& text);

 private:
  Gtk::Label* title_ = nullptr;
  Gtk::Label* subtitle_ = nullptr;
  Gtk::Box* text_ = nullptr;
};

// The radio mark of a radio row: a ring, with a dot while selected. It is drawn, not a stock
// radio button: focus and the choice belong to the row.
class RadioMark : public Gtk::Widget {
 public:
  explicit RadioMark(bool selected);
  void setSelected(bool selected);
  bool selected() const { return selected_; }

 protected:
  void measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural, int& minBaseline,
                     int& natBaseline) const override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  bool selected_;
};

class ListItem : public Gtk::Button {
 public:
  static ListItem* plain(ListTileOptions options, std::function<void()> onTap = {});
  static ListItem* toggle(ListTileOptions options, bool value, std::function<void(bool)> onChanged);
  static ListItem* radio(ListTileOptions options, bool selected, std::function<void()> onTap);

  ListTile& tile() { return *tile_; }
  Gtk::Switch* toggleSwitch() { return switch_; }
  RadioMark* radioMark() { return radio_; }
  void setValue(bool value);

  // Use the named constructors; public for make_managed.
  ListItem(ListTileOptions options, Insets defaultPadding);

 protected:
  ListTile* tile_ = nullptr;
  Gtk::Switch* switch_ = nullptr;
  RadioMark* radio_ = nullptr;
  bool value_ = false;
  std::function<void(bool)> on_changed_;
  std::function<void()> on_tap_;
  bool applying_ = false;
};

}  // namespace zelk::app::widgets
