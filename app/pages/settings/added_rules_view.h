// The added rules page: the user's global rules, which every profile in the standard override
// mode puts ahead of its own rules when its configuration is next built. Add opens the rule
// dialog (a new rule goes first); a tap on a row edits it; a long press lifts it to another
// place. A row's check box starts selection mode, in which a tap toggles a row, "Select all"
// selects every rule (or none when all are), delete removes the selected rules after a
// question, and Escape clears the selection. The selection belongs to this open page.
// Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/stack.h>

#include <set>
#include <string>
#include <vector>

#include "app/models/patch_config.h"
#include "app/pages/settings/selection_actions.h"
#include "app/rules/rule_values.h"
#include "app/store/store.h"
#include "app/widgets/reorder/reorderable_list.h"
#include "app/widgets/sheet/sheets.h"

namespace zelk::app::settings_pages {

class AddedRulesView : public Gtk::Box {
 public:
  explicit AddedRulesView(ui::store::Container& store);
  ~AddedRulesView() override;

  bool selectionMode() const { return !selected_.empty(); }
  const std::set<int64_t>& selected() const { return selected_; }
  // The rule dialog for the rule, or for a new one.
  void addOrUpdate(std::optional<Rule> rule);
  void toggle(int64_t id);
  void selectAll();
  // Asks, then deletes the selected rules.
  void deleteSelected();
  void clearSelection();

 private:
  std::vector<Rule> Rules() const;
  void Rebuild();

  ui::store::Container& store_;
  RuleSelection selection_;
  const std::string key_;
  std::set<int64_t> selected_;
  SelectionActions* actions_ = nullptr;
  Gtk::Stack* body_ = nullptr;
  widgets::ReorderableList* list_ = nullptr;
  std::vector<ui::store::Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

Gtk::Widget* AddedRulesSheet(ui::store::Container& store, widgets::SheetType type);

}  // namespace zelk::app::settings_pages
