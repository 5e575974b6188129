// Section headers, the card-styled rows whose outer corners follow their place in a section,
// and the builders that assemble rows into sections.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/checkbutton.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/widgets/card/common_card.h"
#include "app/widgets/list/item_position.h"
#include "app/widgets/list/list_item.h"

namespace zelk::app::widgets {

// left 16, top 24, right 8, bottom 8, scaled by mAp.
Insets ListHeaderPadding();

class ListHeader : public Gtk::Box {
 public:
  ListHeader(const std::string& title, std::optional<std::string> subtitle = std::nullopt,
             std::vector<Gtk::Widget*> actions = {}, std::optional<Insets> padding = std::nullopt);
};

// The position a row reads: the nearest one attached above it; none outside any section.
std::optional<ItemPosition> ItemPositionOf(const Gtk::Widget& widget);
void AttachItemPosition(Gtk::Widget& widget, ItemPosition position);

struct DecorationListItemOptions {
  std::string title;
  std::optional<std::string> subtitle;
  Gtk::Widget* trailing = nullptr;
  bool selected = false;
  bool error = false;
  std::optional<double> horizontalTitleGap;
  std::optional<Insets> contentPadding;      // none: 16 at the sides
  std::optional<double> minVerticalPadding;  // none: 6
  std::function<void()> onPressed;
  bool dragged = false;  // the lifted copy of a reorderable list: no border, no tap
};

// A trailing control (one that takes the focus, such as a check box) is used on its own, though
// it stands inside the row's button: a click on it is its own, not the row's, and Tab moves
// from the row to it, Shift+Tab back.
class DecorationListItem : public CommonCard {
 public:
  explicit DecorationListItem(DecorationListItemOptions options);
  BorderRadius corners() const override;
  // Whether the divider under the row shows (not at a section's end, in error or dragged).
  bool dividerVisible() const;

 private:
  void Place();
  // The trailing control while it can be used; none otherwise.
  Gtk::Widget* Control() const;
  void ForgetPress() { press_on_control_ = false; }
  bool press_on_control_ = false;  // the pointer's press of the click on its way landed on it
  DecorationListItemOptions options_;
  Gtk::Widget* divider_ = nullptr;
};

// A circular check box.
Gtk::CheckButton* CommonCheckBox(bool value, std::function<void(bool)> onChanged, const std::string& accessibleName);

// The selectable card row: a trailing check box that selects; a tap selects while in selection
// mode, else runs onTap (without one, a tap does nothing and the box still works).
DecorationListItem* SelectedDecorationListItem(const std::string& title, std::optional<std::string> subtitle,
                                               bool selected, bool selectionMode, std::function<void()> onSelect,
                                               std::function<void()> onTap, bool error = false);

// A header (with items and a title; `isFirst` replaces its top padding by 8) and the items.
Gtk::Box* generateSection(const std::vector<Gtk::Widget*>& items, std::optional<std::string> title = std::nullopt,
                          bool isFirst = false);
// A header and the items as filled cards joined 2 apart, the outer corners 16.
Gtk::Box* generateSectionV2(const std::vector<Gtk::Widget*>& items, const std::string& title);
// A header and the items, each but the middle ones told their position.
Gtk::Box* generateSectionV3(const std::vector<Gtk::Widget*>& items, const std::string& title);

}  // namespace zelk::app::widgets
