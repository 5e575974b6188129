// The application settings page: nine switches of the application settings record (closing,
// autostart, silent start, auto run, tab animation, closing connections, traffic counting,
// update checks, untrusted certificates), each writing only its own field. Main loop only.
#pragma once

#include <gtkmm/widget.h>

#include "app/store/store.h"
#include "app/widgets/sheet/sheets.h"

namespace zelk::app::settings_pages {

Gtk::Widget* ApplicationSettingView(ui::store::Container& store);
Gtk::Widget* ApplicationSettingSheet(ui::store::Container& store, widgets::SheetType type);

}  // namespace zelk::app::settings_pages
