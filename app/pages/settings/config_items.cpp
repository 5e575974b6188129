/*
 * Turns item descriptions into GTK rows and opens the dialogs and pages that change their values.
 * A user's change goes to the item's writer, and toggle, text and options rows redraw when the
 * store reports the new value through FollowSelection, not from the dialog's answer. Dialogs and
 * pages are awaited in coroutines started with ui::Spawn, where no answer means no write. The
 * handlers hold the store by plain reference, so it must outlive the rows.
 */
#include "app/pages/settings/config_items.h"

#include <gtkmm/image.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/snapshot.h>

#include <any>
#include <charconv>

#include "app/common/async/async.h"
#include "app/widgets/context/context.h"
#include "app/widgets/input/input_dialog.h"
#include "app/widgets/inputpage/input_pages.h"
#include "app/widgets/list/list_item.h"
#include "app/widgets/list/options_dialog.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/navigation/navigator.h"

namespace zelk::app::settings_pages {
namespace {

// The subtitle is a parameter because the row kinds differ: a text row passes none, and an options
// row may pass its current label instead of the item's own subtitle.
widgets::ListTileOptions TileOf(const ItemBase& item, std::optional<std::string> subtitle) {
  widgets::ListTileOptions tile;
  tile.title = item.title(AppLocalizations::of());
  tile.subtitle = std::move(subtitle);
  if (!item.icon.empty()) tile.leading = RowIcon(item.icon);
  return tile;
}

// The test comes first because calling an unset std::function throws std::bad_function_call.
std::optional<std::string> SubtitleOf(const ItemBase& item) {
  if (!item.subtitle) return std::nullopt;
  return item.subtitle(AppLocalizations::of());
}

}  // namespace

Gtk::Widget* RowIcon(const std::string& name) {
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(name);
  image->set_pixel_size(22);
  return image;
}

widgets::ListTileOptions Tile(std::string title, std::optional<std::string> subtitle, const char* icon) {
  widgets::ListTileOptions tile;
  tile.title = std::move(title);
  tile.subtitle = std::move(subtitle);
  tile.leading = RowIcon(icon);
  return tile;
}

Gtk::Widget* OpenRow(std::string title, std::optional<std::string> subtitle, const char* icon, double width,
                     std::function<Gtk::Widget*(widgets::SheetType)> page, bool blur) {
  auto* row = widgets::ListItem::plain(Tile(std::move(title), std::move(subtitle), icon));
  // The view is checked at the click, not when the row is built, so the page is framed for the
  // layout in use when it opens.
  row->signal_clicked().connect([row, width, page, blur] {
    const bool mobile = widgets::IsMobileView(*row);
    (void)widgets::showExtend(
        *row, [page, mobile] { return page(mobile ? widgets::SheetType::page : widgets::SheetType::sideSheet); },
        {.maxWidth = width, .blur = blur});
  });
  return row;
}

// Order matters here: the fill is drawn inside the rounded clip, the clip is popped, and then the
// base class draws the children. They therefore lie over the fill and are not cut by its corners.
void FilledBox::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  const GdkRGBA fill{static_cast<float>(fill_.r), static_cast<float>(fill_.g), static_cast<float>(fill_.b),
                     static_cast<float>(fill_.a)};
  const graphene_rect_t all =
      GRAPHENE_RECT_INIT(0, 0, static_cast<float>(get_width()), static_cast<float>(get_height()));
  GskRoundedRect box;
  gsk_rounded_rect_init_from_rect(&box, &all, 16);
  gtk_snapshot_push_rounded_clip(snapshot->gobj(), &box);
  gtk_snapshot_append_color(snapshot->gobj(), &fill, &all);
  gtk_snapshot_pop(snapshot->gobj());
  Gtk::Box::snapshot_vfunc(snapshot);
}

// Without a modal host above the row nothing opens and `submitted` is not called. The three button
// texts are set here, replacing those in the request.
void AskText(Gtk::Widget& row, widgets::InputDialogRequest request, std::function<void(std::string)> submitted) {
  widgets::ModalHost* host = widgets::ModalHost::Of(row);
  if (!host) return;
  const auto& l = AppLocalizations::of();
  request.texts = {l.cancel(), l.reset(), l.submit()};
  // The coroutine takes everything as parameters and captures nothing. Parameters are copied or
  // moved into the coroutine's frame, while captures would stay in the temporary closure, which is
  // gone once this statement ends, before the dialog is answered.
  ui::Spawn([](widgets::ModalHost* h, widgets::InputDialogRequest r,
               std::function<void(std::string)> done) -> ui::Task<void> {
    std::optional<std::string> text = co_await widgets::ShowInputDialog(*h, std::move(r));
    if (text) done(*text);
  }(host, std::move(request), std::move(submitted)));
}

// std::from_chars accepts no leading space or plus sign, and `end` must reach the end of the text.
// So "30" gives 30 and "-5" gives -5, but "30s" stops at the "s" and gives none, as does a number
// too large for int64_t.
std::optional<int64_t> ParseInteger(const std::string& text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

widgets::InputDialogRequest SecondsRequest(std::string title, int64_t value, std::string label,
                                           std::function<std::optional<std::string>(int64_t)> range) {
  widgets::InputDialogRequest r;
  r.title = std::move(title);
  r.value = std::to_string(value);
  r.suffixText = AppLocalizations::of().seconds();
  r.resetValue = "30";
  // The empty check comes before parsing to give its own message, since ParseInteger returns none
  // for an empty text as well. Without a `range` function a text that parses is accepted.
  r.validator = [label, range](const std::string& text) -> widgets::Validation {
    const auto& m = AppLocalizations::of();
    if (text.empty()) return m.emptyTip(label);
    const std::optional<int64_t> n = ParseInteger(text);
    if (!n) return m.numberTip(label);
    return range ? range(*n) : std::nullopt;
  };
  return r;
}

Gtk::Widget* ScrolledList(Gtk::Widget& column) {
  column.set_margin_bottom(16);
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  // With horizontal scrolling off, the column has to fit the width of the page; only the vertical
  // bar appears when needed.
  scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroller->set_child(column);
  scroller->set_vexpand(true);
  return Gtk::make_managed<widgets::Navigator>(*scroller);
}

// A flip travels from the switch to `write`, into the store and back through FollowSelection to
// setValue. A change made elsewhere takes the second half of that path.
Gtk::Widget* ConfigToggleItem::build(Store& store) const {
  auto write = onChanged;
  auto* row = widgets::ListItem::toggle(TileOf(*this, SubtitleOf(*this)), selector.read(store),
                                        [&store, write](bool on) { write(store, on); });
  // The row itself takes the keyboard and flips the value; the switch is no second stop.
  row->toggleSwitch()->set_focusable(false);
  FollowSelection<bool>(*row, store, selector, [row](const bool& on) { row->setValue(on); });
  return row;
}

// None stays none, so a missing entry is not turned into an empty one. An empty string from the
// normaliser counts as a result and is kept; only none falls back to the raw text.
std::optional<std::string> ConfigTextItem::normalize(const std::optional<std::string>& text) const {
  if (!text) return std::nullopt;
  if (normalizer)
    if (auto normal = normalizer(*text)) return normal;
  return text;
}

Gtk::Widget* ConfigTextItem::build(Store& store) const {
  const auto& l = AppLocalizations::of();
  // The handlers outlive this item, which callers build as a local or a temporary, so they share a
  // copy of it.
  auto self = std::make_shared<ConfigTextItem>(*this);
  widgets::InputDialogRequest request;
  request.title = title(l);
  request.value = selector.read(store);
  if (maxLength > 0) request.maxLength = maxLength;
  // The check runs on the normalised text, because that is what would be stored. With a trimming
  // normaliser, an entry of three spaces becomes "" and is refused as empty.
  request.validator = [self, label = request.title](const std::string& text) -> widgets::Validation {
    auto normal = self->normalize(text);
    if (!normal || normal->empty()) return AppLocalizations::of().emptyTip(label);
    return std::nullopt;
  };
  request.texts = {l.cancel(), l.reset(), l.submit()};
  // The second line is always the stored text, never a subtitle.
  widgets::ListTileOptions tile = TileOf(*this, std::nullopt);
  auto* row =
      Gtk::make_managed<widgets::InputRow>(tile, std::move(request), [self, &store](std::optional<std::string> text) {
        // The dialog hands over the text as typed, so it is normalised again before it is written.
        // None is not written.
        if (auto normal = self->normalize(text)) self->onChanged(store, *normal);
      });
  FollowSelection<std::string>(*row, store, selector, [row](const std::string& text) { row->setValue(text); });
  return row;
}

Gtk::Widget* ConfigListInputItem::build(Store& store) const {
  // The copy keeps the writer and the selector alive for as long as the click handler or an open
  // page needs them.
  auto self = std::make_shared<ConfigListInputItem>(*this);
  auto* row = widgets::ListItem::plain(TileOf(*this, SubtitleOf(*this)));
  row->signal_clicked().connect([row, self, &store] {
    const auto& l = AppLocalizations::of();
    auto* page = Gtk::make_managed<widgets::ListInputPage>(self->title(l), self->selector.read(store),
                                                           widgets::InputPageTextsOf(l), self->maxLength);
    ui::Spawn([](ui::Future<std::optional<std::any>> pushed, std::shared_ptr<ConfigListInputItem> item,
                 Store& s) -> ui::Task<void> {
      std::optional<std::any> result = co_await std::move(pushed);
      if (!result) co_return;
      // The page's result arrives as std::any. The pointer form of any_cast yields null for
      // another type instead of throwing, so such a result is ignored.
      if (auto* list = std::any_cast<std::vector<std::string>>(&*result))
        item->onChanged(s, std::vector<std::string>(*list));
    }(widgets::PushPage(*row, *page), self, store));
  });
  return row;
}

Gtk::Widget* MapRow(Store& s, std::string title, std::optional<std::string> subtitle, const std::string& icon,
                    std::function<StringMap(Store&)> read, std::function<void(Store&, StringMap)> write,
                    std::function<bool(Store&)> readOnly) {
  widgets::ListTileOptions tile;
  tile.title = title;
  tile.subtitle = std::move(subtitle);
  if (!icon.empty()) tile.leading = RowIcon(icon);
  auto* row = widgets::ListItem::plain(tile);
  row->signal_clicked().connect([row, title, &s, read, write, readOnly] {
    // The lock is read once, in the same click as the entries, and travels with the page. A page
    // opened locked therefore writes nothing back, even if `readOnly` changes while it is open.
    // HostsItem depends on this, as its locked entries are masks.
    const bool locked = readOnly && readOnly(s);
    auto* page = Gtk::make_managed<widgets::MapInputPage>(
        title, read(s), widgets::InputPageTextsOf(AppLocalizations::of()), locked, 512, 2048);
    ui::Spawn([](ui::Future<std::optional<std::any>> pushed, Store& st, bool locked,
                 std::function<void(Store&, StringMap)> put) -> ui::Task<void> {
      std::optional<std::any> result = co_await std::move(pushed);
      if (locked || !result) co_return;
      if (auto* map = std::any_cast<std::vector<widgets::Entry>>(&*result)) put(st, StringMap(*map));
    }(widgets::PushPage(*row, *page), s, locked, write));
  });
  return row;
}

// Working with indexes keeps this code free of the option type. With five options and the third
// one current, the dialog gets 0 to 4 with 2 selected; picking the fourth calls `chosen` with 3,
// which the caller maps back to its value.
Gtk::Widget* BuildOptionsRow(const ItemBase& item, std::function<std::string()> currentLabel,
                             std::function<std::vector<std::string>()> labels,
                             std::function<std::optional<size_t>()> currentIndex, std::function<void(size_t)> chosen,
                             std::function<void(Gtk::Widget&, std::function<void()>)> follow) {
  // With a subtitle the row shows it; otherwise the current option's label.
  const std::optional<std::string> fixed = SubtitleOf(item);
  auto* row = widgets::ListItem::plain(TileOf(item, fixed ? fixed : std::optional(currentLabel())));
  std::string title = item.title(AppLocalizations::of());
  row->signal_clicked().connect([row, title, labels, currentIndex, chosen] {
    widgets::ModalHost* host = widgets::ModalHost::Of(*row);
    if (!host) return;
    // Labels and the current index are read at each click, so the dialog starts from the value
    // stored then. The names are copied into the request, which outlives this handler.
    const std::vector<std::string> names = labels();
    std::vector<size_t> indexes;
    for (size_t i = 0; i < names.size(); ++i) indexes.push_back(i);
    widgets::OptionsDialogRequest<size_t> request{title, indexes, currentIndex(),
                                                  [names](const size_t& i) { return names.at(i); }};
    ui::Spawn([](widgets::ModalHost* h, widgets::OptionsDialogRequest<size_t> r,
                 std::function<void(size_t)> done) -> ui::Task<void> {
      std::optional<size_t> answer = co_await widgets::ShowOptionsDialog(*h, std::move(r));
      if (answer) done(*answer);
    }(host, std::move(request), chosen));
  });
  // A row with a fixed subtitle shows nothing that depends on the value, so it needs no
  // subscription.
  if (!fixed) follow(*row, [row, currentLabel] { row->tile().setSubtitle(currentLabel()); });
  return row;
}

}  // namespace zelk::app::settings_pages
