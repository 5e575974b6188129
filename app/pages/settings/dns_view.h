// The DNS page: the switch that lets the application's DNS settings replace the profile's, the
// kernel DNS options and the fallback filter, each row one field of the patch's DNS record; its
// title bar resets the record to the defaults after a confirmation. And the row that appends
// the system's DNS, which the basic configuration shows. Main loop only.
#pragma once

#include <gtkmm/widget.h>

#include "app/store/store.h"
#include "app/widgets/sheet/sheets.h"

namespace zelk::app::settings_pages {

Gtk::Widget* AppendSystemDnsItem(ui::store::Container& store);
Gtk::Widget* DnsListView(ui::store::Container& store);
Gtk::Widget* DnsSheet(ui::store::Container& store, widgets::SheetType type);

}  // namespace zelk::app::settings_pages
