// The advanced configuration page: the entries to the network and DNS pages, each opened in a
// side sheet 400 wide over the list. It holds no setting of its own. Main loop only.
#pragma once

#include <gtkmm/widget.h>

#include "app/store/store.h"
#include "app/widgets/sheet/sheets.h"

namespace zelk::app::settings_pages {

Gtk::Widget* AdvancedConfigView(ui::store::Container& store);
Gtk::Widget* AdvancedConfigSheet(ui::store::Container& store, widgets::SheetType type);

}  // namespace zelk::app::settings_pages
