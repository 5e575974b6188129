// The basic configuration page: the general kernel and local proxy settings as one list of
// rows (user agent, keep-alive, test URL, ports, hosts, IPv6, LAN, authentication, unified
// delay, system DNS, process finding, TCP concurrency, the geo loader), each writing one field
// of its settings record. Main loop only.
#pragma once

#include <gtkmm/widget.h>

#include <vector>

#include "app/store/store.h"
#include "app/widgets/sheet/sheets.h"

namespace zelk::app::settings_pages {

// The rows of the page, in order; the account and password rows stand in one item that shows
// only while authentication is on.
std::vector<Gtk::Widget*> generalItems(ui::store::Container& store);
// The log level as an options row (the developer page shows it).
Gtk::Widget* LogLevelItem(ui::store::Container& store);
// The page's body: the rows over a navigator, so that the pages they open stay in the sheet.
Gtk::Widget* ConfigView(ui::store::Container& store);
// The page framed for its presentation.
Gtk::Widget* ConfigSheet(ui::store::Container& store, widgets::SheetType type);

}  // namespace zelk::app::settings_pages
