// The tools hub: the page from which every settings page opens, in the sections "More" (the
// navigation's secondary pages the shell offers, such as the connections), "Settings"
// (the language, the theme, the configurations, the application) and "Other" (the developer
// page while developer mode is on, the about page). It follows the language and developer
// mode of the application settings, relabelling every row when the language changes; the only
// value it writes is the language. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>

#include <vector>

#include "app/store/store.h"
#include "app/widgets/sheet/sheets.h"

namespace zelk::app::settings_pages {

class ToolsView : public Gtk::Box {
 public:
  explicit ToolsView(ui::store::Container& store);
  // The frame's title, relabelled with the rows.
  void setTitle(Gtk::Label* title) { title_ = title; }

 private:
  void Rebuild();
  ui::store::Container& store_;
  Gtk::Box* list_ = nullptr;
  Gtk::Label* title_ = nullptr;
  std::vector<ui::store::Subscription> subscriptions_;
};

// The hub framed for its presentation.
Gtk::Widget* ToolsSheet(ui::store::Container& store, widgets::SheetType type);
// Opens the hub from `context` (a widget of the page area): a side sheet 350 wide, or a pushed
// page in the mobile view.
void OpenToolsView(ui::store::Container& store, const Gtk::Widget& context);

}  // namespace zelk::app::settings_pages
