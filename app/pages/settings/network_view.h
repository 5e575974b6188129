// The network page: the system proxy with its guard and bypass list, TUN with its stack, and
// the interface the kernel binds outbound connections to; the guard interval shows only while
// the guard is on, the interface name only in the custom mode. Main loop only.
#pragma once

#include <gtkmm/widget.h>

#include <vector>

#include "app/store/store.h"
#include "app/widgets/sheet/sheets.h"

namespace zelk::app::settings_pages {

// TUN, its stack, the interface mode and the interface name.
std::vector<Gtk::Widget*> networkOptionsItems(ui::store::Container& store);
Gtk::Widget* NetworkListView(ui::store::Container& store);
Gtk::Widget* NetworkSheet(ui::store::Container& store, widgets::SheetType type);

}  // namespace zelk::app::settings_pages
