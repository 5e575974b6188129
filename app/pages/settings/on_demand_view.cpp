/*
 * Shows the excluded SSIDs as a reorderable list with a selection mode, and edits them through the
 * store. The stored list is the only copy of the names: adding, editing, moving and deleting each
 * work out a new list from Ssids() and hand it to SetSsids, and the listener on the provider then
 * redraws the rows. The selection lives in the view alone, so the methods that change it call
 * Rebuild themselves. Rebuild makes the rows anew from both and chooses between the list and the
 * empty message.
 */
#include "app/pages/settings/on_demand_view.h"

#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include "app/common/async/async.h"
#include "app/helpers/helpers.h"
#include "app/l10n/l10n.h"
#include "app/pages/settings/selection_actions.h"
#include "app/pages/settings/ssid_list.h"
#include "app/providers/config_state.h"
#include "app/widgets/input/input_dialog.h"
#include "app/widgets/list/sections.h"
#include "app/widgets/modal/modal_host.h"

namespace zelk::app::settings_pages {

using L = AppLocalizations;

OnDemandView::OnDemandView(ui::store::Container& store) : Gtk::Box(Gtk::Orientation::VERTICAL, 0), store_(store) {
  const auto& l = L::of();
  set_hexpand(true);
  set_vexpand(true);
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  column->set_margin_start(16);
  column->set_margin_end(16);
  column->set_margin_bottom(16);
  // The prerequisites have no entries on the desktop, so their section shows nothing.
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  header->set_margin_top(12);
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
  texts->set_hexpand(true);
  auto* title = Gtk::make_managed<Gtk::Label>(l.excludeSsids());
  title->add_css_class("title-medium");
  title->set_xalign(0);
  texts->append(*title);
  auto* desc = Gtk::make_managed<Gtk::Label>(l.excludeSsidsDesc());
  desc->add_css_class("body-small");
  desc->add_css_class("on-surface-variant");
  desc->set_xalign(0);
  desc->set_wrap(true);
  texts->append(*desc);
  header->append(*texts);
  // The three callbacks are delete, select all and add; nullopt tells addOrUpdate that no existing
  // name is being edited.
  actions_ = Gtk::make_managed<SelectionActions>([this] { deleteSelected(); }, [this] { selectAll(); },
                                                 [this] { addOrUpdate(std::nullopt); });
  actions_->set_valign(Gtk::Align::CENTER);
  header->append(*actions_);
  column->append(*header);

  auto* empty = Gtk::make_managed<Gtk::Label>(l.ssidsEmpty());
  empty->add_css_class("null-status-label");
  empty->set_margin_top(48);
  // A finished move only writes the reordered copy to the store; the rows follow when the listener
  // rebuilds them.
  list_ = Gtk::make_managed<widgets::ReorderableList>(
      [this](size_t from, size_t to) { SetSsids(ui::copyAndReorder(Ssids(), from, to)); });
  list_->set_margin_top(12);
  body_ = Gtk::make_managed<Gtk::Stack>();
  body_->add(*empty, "empty");
  body_->add(*list_, "list");
  column->append(*body_);
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  // The column never scrolls sideways, so the description has to wrap, as set above.
  scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::ALWAYS);
  scroller->set_vexpand(true);
  scroller->set_child(*column);
  append(*scroller);

  ClearSelectionOnEscape(
      *this, [this] { return selectionMode(); }, [this] { clearSelection(); });
  // Subscribe only once actions_, list_ and body_ are set, because Rebuild uses all three without
  // a check. The direct call after it fills the page for the first time.
  subscription_ = store.listen(excludeSSIDsProvider, [this](auto*, const auto&) { Rebuild(); });
  Rebuild();
}

OnDemandView::~OnDemandView() { *alive_ = false; }

std::vector<std::string> OnDemandView::Ssids() const { return store_.read(excludeSSIDsProvider); }

// Replaces the whole list; callers pass the complete new order, not a change to it.
void OnDemandView::SetSsids(std::vector<std::string> ssids) {
  store_.notifier(excludeSSIDsProvider).setValue(std::move(ssids));
}

// Draws everything from the store and selected_, keeping nothing from the earlier rows. Anything
// that changes either of them has to end up here, or the check marks and the action buttons go
// stale.
void OnDemandView::Rebuild() {
  actions_->setSelectionMode(selectionMode());
  const std::vector<std::string> ssids = Ssids();
  list_->clear();
  for (size_t i = 0; i < ssids.size(); ++i) {
    // A copy of its own, since the callbacks below capture the name and run long after the local
    // list is gone.
    const std::string ssid = ssids[i];
    widgets::DecorationListItemOptions o;
    o.title = ssid;
    o.selected = selected_.contains(ssid);
    o.contentPadding = widgets::Insets{16, 0, 0, 0};
    // An empty box that keeps the width of the check box free at the end of the card, so that a
    // long title does not run under it.
    auto* room = Gtk::make_managed<Gtk::Box>();
    room->set_size_request(kSelectableRowCheckRoom, -1);
    o.trailing = room;
    // The action of a tap is fixed when the row is built, so entering or leaving selection mode
    // needs a rebuild to take effect.
    o.onPressed = selectionMode() ? std::function<void()>([this, ssid] { toggle(ssid); })
                                  : std::function<void()>([this, ssid] { addOrUpdate(ssid); });
    auto* card = Gtk::make_managed<widgets::DecorationListItem>(std::move(o));
    card->set_tooltip_text(ssid);
    // One rounded group: the first row rounded at the top, the last at the bottom.
    widgets::AttachItemPosition(*card, widgets::PositionOf(i, ssids.size()));
    Gtk::Widget* row = SelectableRow(
        *card, selected_.contains(ssid), [this, ssid] { toggle(ssid); }, ssid);
    list_->append(*row);
  }
  body_->set_visible_child(ssids.empty() ? "empty" : "list");
}

// Adds a name when given nullopt, otherwise edits the given one. Does nothing while the view has
// no modal host above it.
void OnDemandView::addOrUpdate(std::optional<std::string> ssid) {
  widgets::ModalHost* host = widgets::ModalHost::Of(*this);
  if (!host) return;
  const auto& l = L::of();
  const std::vector<std::string> list = Ssids();
  widgets::InputDialogRequest request;
  request.title = ssid ? l.editSsid() : l.addSsid();
  request.value = ssid.value_or("");
  request.maxLength = kMaxSsidLength;
  // The validator checks against the list as it was when the dialog opened, and knows the edited
  // name so that it can be told apart from the others.
  request.validator = [list, ssid](const std::string& text) { return ValidateSsid(list, ssid, text); };
  request.texts = {l.cancel(), l.reset(), l.submit()};
  // The lambda captures nothing and takes all it needs as parameters: those are copied into the
  // coroutine's frame, while captures would be gone with the lambda after the first suspension.
  ui::Spawn([](OnDemandView* self, std::weak_ptr<bool> alive, widgets::ModalHost* h, widgets::InputDialogRequest r,
               std::optional<std::string> edited) -> ui::Task<void> {
    std::optional<std::string> text = co_await widgets::ShowInputDialog(*h, std::move(r));
    // The view may have been destroyed while the dialog was open. Its alive_ member goes with it,
    // so the weak pointer has to be checked before self is touched.
    if (alive.expired() || !text) co_return;
    // Reads the list afresh, so changes made while the dialog was open are kept. An empty result
    // from SsidsAfter means there is nothing to store.
    if (auto next = SsidsAfter(self->Ssids(), edited, *text)) self->SetSsids(std::move(*next));
  }(this, alive_, host, std::move(request), std::move(ssid)));
}

// erase returns 0 for a name that was not selected, which is then the case to insert. Removing the
// last one ends selection mode.
void OnDemandView::toggle(const std::string& ssid) {
  if (!selected_.erase(ssid)) selected_.insert(ssid);
  Rebuild();
}

// std::ranges::includes needs sorted input, which std::set provides. With a and b listed and only
// a selected, the first call selects both and the second clears the selection.
void OnDemandView::selectAll() {
  const std::vector<std::string> ssids = Ssids();
  const std::set<std::string> all(ssids.begin(), ssids.end());
  selected_ = std::ranges::includes(selected_, all) ? std::set<std::string>{} : all;
  Rebuild();
}

// The selection is emptied before the write, so a rebuild set off by the store already sees
// selection mode ended and no deleted name still selected.
void OnDemandView::deleteSelected() {
  const std::set<std::string> selected = std::exchange(selected_, {});
  SetSsids(SsidsWithout(Ssids(), selected));
  Rebuild();
}

void OnDemandView::clearSelection() {
  selected_.clear();
  Rebuild();
}

Gtk::Widget* OnDemandSheet(ui::store::Container& store, widgets::SheetType type) {
  const auto& l = L::of();
  return widgets::AdaptiveSheetScaffold(*Gtk::make_managed<OnDemandView>(store), l.onDemand(), {}, type, l.close(),
                                        l.back());
}

}  // namespace zelk::app::settings_pages
