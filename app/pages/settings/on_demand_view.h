// The on-demand page: the Wi-Fi networks (by SSID) on which the application suspends its
// proxying. Add opens the SSID dialog (the new name goes last); a tap on a row edits it (the
// edited name moves to the end); a long press lifts a row to another place. A row's check box
// starts selection mode, in which a tap toggles a row, "Select all" selects every SSID (or none
// when all are) and delete removes the selected ones at once; Escape clears the selection.
// Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/stack.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/pages/settings/selection_actions.h"
#include "app/store/store.h"
#include "app/widgets/reorder/reorderable_list.h"
#include "app/widgets/sheet/sheets.h"

namespace zelk::app::settings_pages {

class OnDemandView : public Gtk::Box {
 public:
  explicit OnDemandView(ui::store::Container& store);
  ~OnDemandView() override;

  bool selectionMode() const { return !selected_.empty(); }
  const std::set<std::string>& selected() const { return selected_; }
  void addOrUpdate(std::optional<std::string> ssid);
  void toggle(const std::string& ssid);
  void selectAll();
  void deleteSelected();
  void clearSelection();

 private:
  std::vector<std::string> Ssids() const;
  void SetSsids(std::vector<std::string> ssids);
  void Rebuild();

  ui::store::Container& store_;
  std::set<std::string> selected_;
  SelectionActions* actions_ = nullptr;
  Gtk::Stack* body_ = nullptr;
  widgets::ReorderableList* list_ = nullptr;
  ui::store::Subscription subscription_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

Gtk::Widget* OnDemandSheet(ui::store::Container& store, widgets::SheetType type);

}  // namespace zelk::app::settings_pages
