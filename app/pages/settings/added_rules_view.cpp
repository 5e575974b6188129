/*
 * Shows the global rules as a reorderable list, or a placeholder when there are none, and redraws
 * it whenever the rule notifier or the page's own selection changes. User actions do not edit rows
 * directly: toggling and clearing go to the selection, while ordering, adding, editing and
 * deleting go to the notifier, and the listeners rebuild the rows. The two dialogs run as spawned
 * coroutines that can outlast the page, so each checks a weak flag before it touches the page
 * again.
 */
#include "app/pages/settings/added_rules_view.h"

#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include "app/common/async/async.h"
#include "app/common/utils/ids.h"
#include "app/l10n/l10n.h"
#include "app/pages/settings/rule_dialog.h"
#include "app/pages/settings/rule_item.h"
#include "app/pages/settings/selection_actions.h"
#include "app/providers/database_providers.h"
#include "app/state/global_state.h"
#include "app/widgets/context/context.h"
#include "app/widgets/modal/modal_host.h"

namespace zelk::app::settings_pages {

using L = AppLocalizations;

AddedRulesView::AddedRulesView(ui::store::Container& store)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 4), store_(store), key_(ui::uniqueId()) {
  set_hexpand(true);
  set_vexpand(true);
  actions_ = Gtk::make_managed<SelectionActions>([this] { deleteSelected(); }, [this] { selectAll(); },
                                                 [this] { addOrUpdate(std::nullopt); });
  actions_->set_halign(Gtk::Align::END);
  actions_->set_margin_end(12);
  actions_->set_margin_top(4);
  append(*actions_);
  auto* empty = Gtk::make_managed<Gtk::Label>(L::of().nullTip(L::of().rule()));
  empty->add_css_class("null-status-label");
  empty->set_vexpand(true);
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  auto* heading = Gtk::make_managed<Gtk::Label>(L::of().addedRules());
  heading->add_css_class("title-small");
  heading->add_css_class("primary");
  heading->set_xalign(0);
  heading->set_margin_start(16);
  heading->set_margin_top(8);
  heading->set_margin_bottom(8);
  column->append(*heading);
  list_ = Gtk::make_managed<widgets::ReorderableList>(
      [this](size_t from, size_t to) { store_.notifier(globalRulesProvider).order(from, to); });
  list_->set_margin_start(12);
  list_->set_margin_end(12);
  column->append(*list_);
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::ALWAYS);
  scroller->set_child(*column);
  body_ = Gtk::make_managed<Gtk::Stack>();
  body_->add(*empty, "empty");
  body_->add(*scroller, "list");
  body_->set_vexpand(true);
  append(*body_);

  ClearSelectionOnEscape(
      *this, [this] { return selectionMode(); }, [this] { clearSelection(); });

  // The return value seeds selected_ and the callback replaces it on each later change; both
  // happen before a Rebuild, which reads the selection from selected_ alone.
  selected_ = selection_.watchSelectedRuleIds(key_, [this](const std::set<int64_t>& ids) {
    selected_ = ids;
    Rebuild();
  });
  subscriptions_.push_back(store.listen(globalRulesProvider, [this](auto*, const auto&) { Rebuild(); }));
  Rebuild();
}

AddedRulesView::~AddedRulesView() { *alive_ = false; }

std::vector<Rule> AddedRulesView::Rules() const { return store_.notifier(globalRulesProvider).list(); }

// Throws the rows away and builds them again from the notifier's current list, so a row never has
// to be patched in place. The action bar is switched first, from the same selected_ that the rows
// use.
void AddedRulesView::Rebuild() {
  actions_->setSelectionMode(selectionMode());
  const std::vector<Rule> rules = Rules();
  list_->clear();
  for (const Rule& rule : rules) {
    // Copied because the toggle callback runs long after this loop's rule reference is gone.
    const int64_t id = rule.id;
    list_->append(*RuleItem(
        rule, selected_.contains(id), selectionMode(), [this, id] { toggle(id); },
        [this](const Rule& r) { addOrUpdate(r); }));
  }
  body_->set_visible_child(rules.empty() ? "empty" : "list");
}

void AddedRulesView::addOrUpdate(std::optional<Rule> rule) {
  widgets::ModalHost* host = widgets::ModalHost::Of(*this);
  if (!host) return;
  // The lambda captures nothing and takes its state as parameters: those are copied into the
  // coroutine frame, whereas captures would die with the temporary lambda at the first suspension.
  ui::Spawn([](AddedRulesView* self, std::weak_ptr<bool> alive, widgets::ModalHost* h,
               std::optional<Rule> r) -> ui::Task<void> {
    std::optional<Rule> answer = co_await ShowRuleDialog(*h, std::move(r));
    // alive_ is the only strong owner, so the weak pointer expires with the page; self must not be
    // used before this test.
    if (alive.expired() || !answer) co_return;
    self->store_.notifier(globalRulesProvider).put(std::move(*answer));
  }(this, alive_, host, std::move(rule)));
}

void AddedRulesView::toggle(int64_t id) { selection_.toggleRuleSelection(key_, id); }

void AddedRulesView::selectAll() {
  std::vector<int64_t> ids;
  for (const Rule& rule : Rules()) ids.push_back(rule.id);
  selection_.selectAllRules(key_, ids);
}

void AddedRulesView::clearSelection() { selection_.clearRuleSelection(key_); }

void AddedRulesView::deleteSelected() {
  ui::Spawn([](AddedRulesView* self, std::weak_ptr<bool> alive) -> ui::Task<void> {
    const auto& l = L::of();
    auto answer = co_await globalState().showMessage(l.deleteMultipTip(l.rule()), l.tip());
    // A yes is needed at the innermost level; no result, no answer or a no leaves the rules and
    // the selection as they were.
    if (alive.expired() || !answer || !*answer || !**answer) co_return;
    // The ids are read after the question, so they are the ones selected at that moment, and
    // before clearSelection, which would empty them.
    self->store_.notifier(globalRulesProvider).delAll(self->selection_.readSelectedRuleIds(self->key_));
    self->clearSelection();
  }(this, alive_));
}

Gtk::Widget* AddedRulesSheet(ui::store::Container& store, widgets::SheetType type) {
  const auto& l = L::of();
  return widgets::AdaptiveSheetScaffold(*Gtk::make_managed<AddedRulesView>(store), l.addedRules(), {}, type, l.close(),
                                        l.back());
}

}  // namespace zelk::app::settings_pages
