// The developer page, offered by the tools hub while developer mode is on: the developer-mode
// switch in a card, then the options: the switch that shows the logs page, the kernel's log
// level, the notice and log self-tests, clearing all data (after a question) and removing the
// stored files no profile or script owns. Every switch writes its own field only. Main loop
// only.
#pragma once

#include <gtkmm/widget.h>

#include "app/store/store.h"
#include "app/widgets/sheet/sheets.h"

namespace zelk::app::settings_pages {

// The lines the log self-test appends.
inline constexpr int kTestLogLines = 1000;

Gtk::Widget* DeveloperView(ui::store::Container& store);
// The page framed for its presentation.
Gtk::Widget* DeveloperSheet(ui::store::Container& store, widgets::SheetType type);

}  // namespace zelk::app::settings_pages
