/*
 * Keeps a GTK list in step with the connections the core reports. A poll, or the refresh after a
 * close, reads them with ReadConnections and hands them to the controller, whose listener Show
 * turns the resulting list into model items. Search text and chain chips change the same
 * controller's state. Row widgets are built once at setup and reused: bind ties them to an item
 * and to its change signal, unbind lets go of that signal. Coroutines that return to the view
 * after a wait hold a weak pointer to alive_ and check it first, because the view may have been
 * destroyed meanwhile.
 */
#include "app/pages/settings/connections_view.h"

#include <gdkmm/clipboard.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/label.h>
#include <gtkmm/listitem.h>
#include <gtkmm/noselection.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/signallistitemfactory.h>

#include <algorithm>

#include "app/common/async/async.h"
#include "app/common/print/print.h"
#include "app/core/controller/core_controller.h"
#include "app/core/rpc/rpc.h"
#include "app/l10n/l10n.h"
#include "app/pages/settings/search_chips.h"
#include "app/pages/settings/tracker_info_texts.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/state/global_state.h"
#include "app/widgets/chip/chips.h"
#include "app/widgets/context/context.h"

namespace zelk::app::settings_pages {
namespace {

using L = AppLocalizations;

constexpr const char* kBlockIcon = "action-unavailable-symbolic";
constexpr const char* kCloseAllIcon = "edit-clear-all-symbolic";

// What a row needs again at each bind. The widgets belong to the row's widget tree and are only
// pointed at here; the two connections tie the row to the item it shows now, and shownChains
// remembers which chips are built.
struct RowWidgets {
  Gtk::Label* title;
  Gtk::Label* subtitle;
  Gtk::FlowBox* chains;
  Gtk::Button* block;
  std::vector<std::string> shownChains;
  sigc::connection pressed;
  sigc::connection changed;
};

// Chips wrapped with 6 between them and 4 between lines.
Gtk::FlowBox* ChipFlow() {
  auto* flow = Gtk::make_managed<Gtk::FlowBox>();
  flow->set_selection_mode(Gtk::SelectionMode::NONE);
  flow->set_column_spacing(6);
  flow->set_row_spacing(4);
  // GTK's default of 7 per line would wrap the chips early even where there is width to spare.
  flow->set_max_children_per_line(64);
  flow->set_homogeneous(false);
  return flow;
}

// The connections from the core; none (logged, never shown) when the core did not answer.
ui::Task<std::optional<std::vector<TrackerInfo>>> ReadConnections(ui::store::Container& store) {
  CoreController* core = store.read(coreHandlerProvider);
  // A missing core gives the same empty optional as a failed call, and callers then leave the list
  // as it was. An empty vector would clear it instead.
  if (!core) co_return std::nullopt;
  auto infos = co_await core->getConnections();
  if (!infos) {
    ui::commonPrint().log("updateConnections error: " + infos.error().Message(), coreFailureLogLevel(infos.error()));
    co_return std::nullopt;
  }
  co_return std::move(*infos);
}

// One label/value row of the details; a tap copies the value as shown.
Gtk::Widget* DetailRowWidget(const DetailRow& row) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  button->add_css_class("flat");
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 16);
  auto* label = Gtk::make_managed<Gtk::Label>(row.label);
  label->set_xalign(0);
  label->set_valign(Gtk::Align::START);
  line->append(*label);
  auto* value = Gtk::make_managed<Gtk::Label>(row.value);
  value->set_hexpand(true);
  value->set_xalign(1);
  value->set_justify(Gtk::Justification::RIGHT);
  value->set_wrap(true);
  // Breaks inside a word when it must, so a long value without spaces still fits the width of the
  // sheet.
  value->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  value->add_css_class("on-surface-variant");
  line->append(*value);
  button->set_child(*line);
  widgets::SetAccessibleName(*button, row.label + " " + row.value);
  // The text is captured by value because the row is a reference into the sections, which are
  // local to DetailView and gone before a click can come.
  button->signal_clicked().connect([button, text = row.value] {
    button->get_clipboard()->set_text(text);
    // The notice is shown only while the button still belongs to a window.
    if (button->get_root()) globalState().showNotifier(L::of().copySuccess());
  });
  return button;
}

// The sheet's body: the three sections and, last, the proxy chains as chips.
Gtk::Widget* DetailView(const TrackerInfo& info, bool developerMode) {
  const auto& l = L::of();
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
  column->set_margin_start(12);
  column->set_margin_end(12);
  column->set_margin_bottom(16);
  const auto sections = TrackerInfoDetails(info, developerMode);
  for (size_t i = 0; i < sections.size(); ++i) {
    auto* header = Gtk::make_managed<Gtk::Label>(sections[i].title);
    header->add_css_class("title-small");
    header->add_css_class("primary");
    header->set_xalign(0);
    // The first section sits close to the top; later ones get 16 to set them apart from the rows
    // above.
    header->set_margin_top(i == 0 ? 4 : 16);
    header->set_margin_start(10);
    column->append(*header);
    for (const auto& row : sections[i].rows) column->append(*DetailRowWidget(row));
  }
  auto* chains = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 16);
  chains->set_margin_start(10);
  chains->set_margin_end(10);
  chains->set_margin_top(8);
  auto* label = Gtk::make_managed<Gtk::Label>(l.proxyChains());
  label->set_valign(Gtk::Align::START);
  chains->append(*label);
  auto* flow = ChipFlow();
  flow->set_hexpand(true);
  flow->set_halign(Gtk::Align::END);
  for (const auto& chain : info.chains) flow->append(*Gtk::make_managed<widgets::MetaChip>(chain));
  chains->append(*flow);
  column->append(*chains);
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  // With no horizontal scrolling the column is held to the sheet's width, which is what makes the
  // long values wrap.
  scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroller->set_vexpand(true);
  scroller->set_child(*column);
  return scroller;
}

}  // namespace

// Builds the page from top to bottom: the optional bar, search and chips, then a stack of list and
// empty label. The listener and the polling are attached last, since Show writes to body_ and
// rows_ and needs them in place.
ConnectionsView::ConnectionsView(ui::store::Container& store, bool ownAppBar)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 8),
      store_(store),
      rows_(Gio::ListStore<TrackerRowItem>::create()),
      polling_("ConnectionsView", [this](std::function<bool()> isCurrent) { return Poll(std::move(isCurrent)); }) {
  const auto& l = L::of();
  set_hexpand(true);
  set_vexpand(true);
  if (ownAppBar) {
    auto* bar = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    bar->set_margin_start(16);
    bar->set_margin_end(8);
    bar->set_margin_top(12);
    auto* title = Gtk::make_managed<Gtk::Label>(l.connections());
    title->add_css_class("title-large");
    title->set_xalign(0);
    title->set_hexpand(true);
    bar->append(*title);
    close_all_ = widgets::CompactIconButton(kCloseAllIcon, l.closeConnections(), [this] { closeAll(); });
    bar->append(*close_all_);
    append(*bar);
  }
  // Without its own bar the search row is the topmost one and is given 8; with a bar, the box's
  // spacing already separates them.
  const SearchAndChips top = AppendSearchAndChips(
      *this, [this](std::string text) { controller_.search(std::move(text)); }, ownAppBar ? 0 : 8);
  search_ = top.search;
  chips_ = top.chips;

  auto factory = Gtk::SignalListItemFactory::create();
  factory->signal_setup().connect([](const Glib::RefPtr<Gtk::ListItem>& item) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    row->set_margin_start(16);
    row->set_margin_end(8);
    row->set_margin_top(8);
    row->set_margin_bottom(8);
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    column->set_hexpand(true);
    auto* title = Gtk::make_managed<Gtk::Label>();
    title->set_xalign(0);
    title->set_ellipsize(Pango::EllipsizeMode::END);
    title->set_single_line_mode(true);
    column->append(*title);
    auto* subtitle = Gtk::make_managed<Gtk::Label>();
    subtitle->set_xalign(0);
    subtitle->set_ellipsize(Pango::EllipsizeMode::END);
    subtitle->add_css_class("on-surface-variant");
    subtitle->add_css_class("body-small");
    column->append(*subtitle);
    auto* chains = ChipFlow();
    // Hidden to match the empty shownChains: a first connection without chains compares equal,
    // skips the rebuild and leaves the flow hidden.
    chains->set_visible(false);
    column->append(*chains);
    row->append(*column);
    // The click does nothing yet, because a row has no connection at setup. Bind attaches the
    // handler that carries the id.
    auto* block = widgets::CompactIconButton(kBlockIcon, L::of().blockConnection(), [] {});
    block->set_valign(Gtk::Align::CENTER);
    row->append(*block);
    item->set_child(*row);
    // The row owns this record: the destroy function given to set_data deletes it together with
    // the widget, so bind and unbind must not free it. Both look it up under this same key.
    auto* widgets = new RowWidgets{title, subtitle, chains, block, {}, {}, {}};
    row->set_data("zelk-connection-row", widgets, [](void* data) { delete static_cast<RowWidgets*>(data); });
  });
  factory->signal_bind().connect([this](const Glib::RefPtr<Gtk::ListItem>& item) {
    auto row = std::dynamic_pointer_cast<TrackerRowItem>(item->get_item());
    auto* w = row && item->get_child() ? static_cast<RowWidgets*>(item->get_child()->get_data("zelk-connection-row"))
                                       : nullptr;
    if (!w) return;
    // Runs at bind and again at each change of the item. It holds the item by raw pointer because
    // a copy is stored in that item's own signal, where a counted pointer would keep the item
    // alive for good.
    auto show = [this, w, item = row.get()] {
      const TrackerInfo& info = item->info();
      w->title->set_text(TrackerInfoTitle(info));
      w->subtitle->set_text(TrackerInfoSubtitle(info));
      // Chips are rebuilt only when the chains differ from those on show. A poll that changes just
      // other fields leaves them alone, so a chip is not replaced under the pointer.
      if (w->shownChains != info.chains) {
        while (Gtk::Widget* chip = w->chains->get_first_child()) w->chains->remove(*chip);
        for (const auto& chain : info.chains)
          w->chains->append(*Gtk::make_managed<widgets::CommonChip>(chain, [this, chain] { addKeyword(chain); }));
        w->chains->set_visible(!info.chains.empty());
        w->shownChains = info.chains;
      }
    };
    show();
    // GTK reuses a row for other items, so the old connections go before new ones are made.
    // Otherwise the row would also follow the earlier item, and its button would close the earlier
    // connection along with the present one.
    w->changed.disconnect();
    w->changed = row->signal_changed().connect(show);
    w->pressed.disconnect();
    // The id is copied, so the handler does not depend on the item, whose record a later update
    // replaces.
    w->pressed = w->block->signal_clicked().connect([this, id = row->info().id] { block(id); });
  });
  factory->signal_unbind().connect([](const Glib::RefPtr<Gtk::ListItem>& item) {
    // An item outlives its time in a row while the core tracks it. Without this, its updates would
    // write into a row that may already show another connection.
    if (auto* w =
            item->get_child() ? static_cast<RowWidgets*>(item->get_child()->get_data("zelk-connection-row")) : nullptr)
      w->changed.disconnect();
  });
  view_ = Gtk::make_managed<Gtk::ListView>(Gtk::NoSelection::create(rows_), factory);
  view_->set_single_click_activate(true);
  view_->signal_activate().connect([this](guint position) { openDetails(position); });
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroller->set_child(*view_);
  scroller->set_vexpand(true);
  auto* empty = Gtk::make_managed<Gtk::Label>(l.nullTip(l.connections()));
  empty->add_css_class("null-status-label");
  body_ = Gtk::make_managed<Gtk::Stack>();
  body_->add(*scroller, "list");
  body_->add(*empty, "empty");
  body_->set_vexpand(true);
  body_->set_visible_child("empty");
  append(*body_);

  controller_.setListener([this](const TrackerInfosState& state) { Show(state); });
  polling_.bind(*this);
}

ConnectionsView::~ConnectionsView() {
  *alive_ = false;
  // Stopped here, while the members that a poll uses still exist.
  polling_.stopPolling();
}

void ConnectionsView::addKeyword(const std::string& keyword) {
  std::vector<std::string> keywords = controller_.state().keywords;
  // A keyword already present gets no second chip, so tapping the same chain in several rows is
  // harmless.
  if (std::ranges::find(keywords, keyword) != keywords.end()) return;
  keywords.push_back(keyword);
  // The chip, or its close icon, removes its keyword again.
  auto made = std::make_shared<widgets::CommonChip*>(nullptr);
  // The callback is needed to construct the chip it removes, so it reaches the chip through a
  // shared slot filled in afterwards. An emptied slot marks the chip as removed, and a further
  // call returns at once.
  auto remove = [this, made, keyword] {
    if (!*made) return;
    std::vector<std::string> now = controller_.state().keywords;
    std::erase(now, keyword);
    chips_->remove(**made);
    *made = nullptr;
    // The strip is hidden with its last keyword, so that it leaves no gap above the list.
    chips_->set_visible(!now.empty());
    controller_.updateKeywords(now);
  };
  auto* chip = Gtk::make_managed<widgets::CommonChip>(keyword, remove, remove, L::of().delete_());
  *made = chip;
  chips_->append(*chip);
  chips_->set_visible(true);
  controller_.updateKeywords(keywords);
}

ui::Future<ui::Unit> ConnectionsView::Poll(std::function<bool()> isCurrent) {
  // The lambda captures nothing and takes its values as parameters, which are kept in the
  // coroutine's frame. Captures would live in the lambda object, which is gone once this statement
  // ends.
  return ui::Start(
      [](ConnectionsView* self, std::weak_ptr<bool> alive, std::function<bool()> current) -> ui::Task<void> {
        auto infos = co_await ReadConnections(self->store_);
        // The order matters: self may be used only once alive is known to hold. A failed read or a
        // poll that is no longer current drops its result and keeps the list as it is.
        if (alive.expired() || !infos || !current()) co_return;
        self->applyConnections(std::move(*infos));
      }(this, alive_, std::move(isCurrent)));
}

ui::Task<void> ConnectionsView::Refresh() {
  std::weak_ptr<bool> alive = alive_;
  auto infos = co_await ReadConnections(store_);
  if (alive.expired() || !infos) co_return;
  applyConnections(std::move(*infos));
}

void ConnectionsView::closeAll() {
  // Without a core there is nothing to close; the refresh then reads nothing and the list stays.
  // The closing coroutine uses only the core pointer, so it needs no check of the view.
  if (CoreController* core = store_.read(coreHandlerProvider)) {
    // Not waited for: the refresh below shows what the core still tracks.
    ui::Spawn([](CoreController* c) -> ui::Task<void> {
      auto closed = co_await c->closeConnections();
      if (!closed) ui::commonPrint().log("closeConnections error: " + closed.error().Message(), ui::PrintLevel::error);
    }(core));
  }
  ui::Spawn(Refresh());
}

void ConnectionsView::block(const std::string& id) {
  // The id is a by-value parameter, since the caller's string may be gone before the core answers.
  // A failed close is logged and ends without a refresh.
  ui::Spawn([](ConnectionsView* self, std::weak_ptr<bool> alive, std::string id) -> ui::Task<void> {
    CoreController* core = self->store_.read(coreHandlerProvider);
    if (!core) co_return;
    auto closed = co_await core->closeConnection(id);
    if (!closed) {
      ui::commonPrint().log("closeConnection error: " + closed.error().Message(), ui::PrintLevel::error);
      co_return;
    }
    if (alive.expired()) co_return;
    co_await self->Refresh();
  }(this, alive_, id));
}

void ConnectionsView::openDetails(guint position) {
  auto row = rows_->get_item(position);
  if (!row) return;
  const TrackerInfo info = row->info();  // as it was when tapped; later polls do not reach the sheet
  // Both are read now and captured as plain values, so the sheet's builder does not refer back to
  // this view.
  const bool developer = store_.read(appSettingProvider).developerMode;
  const bool mobile = widgets::IsMobileView(*this);
  (void)widgets::showExtend(*this,
                            [info, developer, mobile]() -> Gtk::Widget* {
                              const auto& l = L::of();
                              return widgets::AdaptiveSheetScaffold(
                                  *DetailView(info, developer), l.details(l.connection()), {},
                                  mobile ? widgets::SheetType::page : widgets::SheetType::sideSheet, l.close(),
                                  l.back());
                            },
                            {.maxWidth = 360});
}

// Matches the new list to the old items by id. If the model holds a, b and the list is now b
// (changed), a, both items are reused, the model is spliced because the order differs, and only b
// emits its change. With the order unchanged, the splice is skipped too.
void ConnectionsView::Show(const TrackerInfosState& state) {
  std::vector<TrackerInfo> shown = state.list();
  const bool empty = shown.empty();
  // Each connection keeps its item while the core tracks it; only a changed record tells its
  // row, and only a changed order touches the model, with the same items, whose rows GTK keeps.
  std::unordered_map<std::string, Glib::RefPtr<TrackerRowItem>> items;
  std::vector<Glib::RefPtr<TrackerRowItem>> order;
  std::vector<std::pair<Glib::RefPtr<TrackerRowItem>, TrackerInfo*>> changed;
  order.reserve(shown.size());
  items.reserve(shown.size());
  for (TrackerInfo& info : shown) {
    auto found = items_.find(info.id);
    Glib::RefPtr<TrackerRowItem> item;
    if (found == items_.end()) {
      item = TrackerRowItem::create(info);
    } else {
      item = found->second;
      // Points into shown, which is not resized after this, so the pointer holds until the record
      // is moved out below.
      if (!(item->info() == info)) changed.emplace_back(item, &info);
    }
    items.emplace(info.id, item);
    order.push_back(std::move(item));
  }
  const guint count = rows_->get_n_items();
  // Compares the items themselves, not their records: an item keeps its identity through updates,
  // so new traffic figures alone do not count as a new order.
  bool same = order.size() == count;
  for (guint i = 0; same && i < count; ++i) same = rows_->get_item(i) == order[i];
  if (!same) rows_->splice(0, count, order);
  // Moves the records out of shown, so this must come after everything that reads them.
  for (auto& [item, info] : changed) item->update(std::move(*info));
  // Replacing the map lets go of the items whose connections are no longer listed. If one returns,
  // it gets a new item.
  items_ = std::move(items);
  body_->set_visible_child(empty ? "empty" : "list");
}

// The frame carries the close-all action here, so the view is built without its bar and its
// closeAllButton() is null.
Gtk::Widget* ConnectionsSheet(ui::store::Container& store, widgets::SheetType type) {
  const auto& l = L::of();
  auto* view = Gtk::make_managed<ConnectionsView>(store, /*ownAppBar=*/false);
  return widgets::AdaptiveSheetScaffold(*view, l.connections(),
                                        {{kCloseAllIcon, [view] { view->closeAll(); }, l.closeConnections()}}, type,
                                        l.close(), l.back());
}

}  // namespace zelk::app::settings_pages
