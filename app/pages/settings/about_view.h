// The about page: the installed version on a chip (where a long press and six taps switch
// developer mode on), the application's one-line description, and the user's own check for a
// new version. Main loop only.
#pragma once

#include <gtkmm/widget.h>

#include <functional>
#include <optional>

#include "app/common/async/async.h"
#include "app/common/json/json_reader.h"
#include "app/store/store.h"
#include "app/widgets/sheet/sheets.h"

namespace zelk::app::settings_pages {

// What the check for updates takes from the application; installed once (tests install their
// own). Unset: the card does nothing.
struct AboutLinks {
  // The release record when a newer version is published, none otherwise and on failure.
  std::function<ui::Task<std::optional<ui::Json>>()> checkForUpdate;
  // Shows the outcome of a check that the user started: the new-version dialog, or that the
  // application is the latest version.
  std::function<ui::Task<void>(std::optional<ui::Json>)> showResult;
};
void SetAboutLinks(AboutLinks links);

Gtk::Widget* AboutView(ui::store::Container& store);
// The page framed for its presentation.
Gtk::Widget* AboutSheet(ui::store::Container& store, widgets::SheetType type);

}  // namespace zelk::app::settings_pages
