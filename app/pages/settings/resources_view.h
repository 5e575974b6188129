// The resources page: the kernel's four geo databases. The geo options switch the kernel's own
// refreshing and set how often it runs; each database's row shows its file's size and age and,
// while it has a download address, a menu to edit the address or download the database now
// (a spinner while the kernel downloads it; the row reads its file again when that ends).
// Main loop only.
#pragma once

#include <gtkmm/box.h>

#include "app/enum/enum.h"
#include "app/store/store.h"
#include "app/widgets/sheet/sheets.h"

namespace zelk::app::settings_pages {

// The file of the database in the kernel's home directory.
const char* GeoResourceFileName(GeoResource resource);
// The interval dialog's message for the text; none when it is a whole number above 0.
std::optional<std::string> ValidateGeoInterval(const std::string& text);
// The address dialog's message; none for an http, https or ftp address with a host.
std::optional<std::string> ValidateGeoUrl(const std::string& text);

class ResourcesView : public Gtk::Box {
 public:
  explicit ResourcesView(ui::store::Container& store);
};

Gtk::Widget* ResourcesSheet(ui::store::Container& store, widgets::SheetType type);

}  // namespace zelk::app::settings_pages
