// The pages of the navigation's "more" area that the tools hub opens in a sheet, by label.
#pragma once

#include <gtkmm/widget.h>

#include "app/enum/enum.h"
#include "app/store/store.h"
#include "app/widgets/sheet/sheets.h"

namespace zelk::app::settings_pages {

// Whether the hub can open the page.
bool HasMorePage(PageLabel label);
// The page framed for the presentation; none for a label without a page here.
Gtk::Widget* MorePageSheet(ui::store::Container& store, PageLabel label, widgets::SheetType type);

}  // namespace zelk::app::settings_pages
