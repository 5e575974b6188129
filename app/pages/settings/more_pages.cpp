/*
 * Turns a page label into the sheet that shows it, framed for the presentation asked for.
 */
#include "app/pages/settings/more_pages.h"

#include "app/pages/settings/connections_view.h"
#include "app/pages/settings/resources_view.h"

namespace zelk::app::settings_pages {

// Keep these labels in step with the cases of MorePageSheet, which returns null for the rest.
bool HasMorePage(PageLabel label) { return label == PageLabel::connections || label == PageLabel::resources; }

Gtk::Widget* MorePageSheet(ui::store::Container& store, PageLabel label, widgets::SheetType type) {
  switch (label) {
    case PageLabel::connections:
      return ConnectionsSheet(store, type);
    case PageLabel::resources:
      return ResourcesSheet(store, type);
    default:
      return nullptr;
  }
}

}  // namespace zelk::app::settings_pages
