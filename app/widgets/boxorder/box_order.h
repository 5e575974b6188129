// A box's children set to a list: children not in it are removed (a managed one is freed),
// new ones are inserted, and a child already in its place is not touched. A widget taken out
// of its box loses the keyboard and a button's activation about to click; one left in place
// keeps both. Main loop only.
#pragma once

#include <gtkmm/box.h>

#include <vector>

namespace zelk::app::widgets {

void SetChildrenInOrder(Gtk::Box& box, const std::vector<Gtk::Widget*>& order);

}  // namespace zelk::app::widgets
