// The theme page: light, dark or the desktop's brightness; the theme colour picked from the
// palette (the desktop's own colour first), with the scheme variant that turns it into a
// scheme and a reset of both; black surfaces for the dark scheme; a fixed text scale. It writes
// the theme record only; the theme root applies it to the window. Main loop only.
#pragma once

#include <gtkmm/widget.h>

#include <optional>

#include "app/store/store.h"
#include "app/widgets/sheet/sheets.h"

namespace zelk::app::settings_pages {

// The palette grid: max(3, ceil(width / 96)) columns, each (width - 16 * (columns - 1)) / columns.
struct PaletteLayout {
  int columns = 3;
  double side = 0;
};
PaletteLayout PaletteLayoutFor(double width);

// The colour the theme uses now: the effective primary colour while the default one is stored.
std::optional<int64_t> CurrentThemeColor(ui::store::Container& store);

Gtk::Widget* ThemeView(ui::store::Container& store);
Gtk::Widget* ThemeSheet(ui::store::Container& store, widgets::SheetType type);

}  // namespace zelk::app::settings_pages
