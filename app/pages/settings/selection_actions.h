// The actions of a list page that selects: in selection mode a delete button and "Select all",
// otherwise "Add". The buttons are made again only when the mode changes, so the keyboard stays
// on "Add" while the list changes under it.
#pragma once

#include <gtkmm/box.h>

#include <functional>
#include <optional>
#include <string>

namespace zelk::app::settings_pages {

class SelectionActions : public Gtk::Box {
 public:
  SelectionActions(std::function<void()> onDelete, std::function<void()> onSelectAll, std::function<void()> onAdd);
  void setSelectionMode(bool selectionMode);

 private:
  std::function<void()> on_delete_, on_select_all_, on_add_;
  std::optional<bool> shown_;
};

// A list row with its check box laid over its right end, outside the row's own button, so that a
// click on the box selects instead of pressing the row. `row` leaves room for it at its end.
Gtk::Widget* SelectableRow(Gtk::Widget& row, bool selected, std::function<void()> onSelect,
                           const std::string& accessibleName);
inline constexpr int kSelectableRowCheckRoom = 44;

// Escape on the page leaves selection mode first; only then does it close the page.
void ClearSelectionOnEscape(Gtk::Widget& page, std::function<bool()> selectionMode, std::function<void()> clear);

}  // namespace zelk::app::settings_pages
