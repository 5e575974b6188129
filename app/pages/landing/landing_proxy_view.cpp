/*
 * Shows the chain proxies as cards and edits them through a form in a sheet. Load() fills store_
 * and Rebuild() draws it, as cards or as a hint when the list is empty. The add, edit, activate
 * and delete handlers change store_, wait for Save() and then call Rebuild(); switching an entry
 * on or off, or deleting the active one, ends in Reapply(). LandingProxyForm checks its fields and
 * makes the entry, which OpenForm() hands to the handler as the sheet's result.
 */
#include "app/pages/landing/landing_proxy_view.h"

#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/popover.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stringlist.h>

#include <algorithm>
#include <any>

#include "app/actions/setup/setup_action.h"
#include "app/l10n/l10n.h"
#include "app/pages/page_style.h"
#include "app/state/global_state.h"
#include "app/widgets/boxorder/box_order.h"
#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::landing {
namespace {

using widgets::CssColor;

// The active rules name one class more than the plain ones, so they win whatever their order: the
// link icon of an active card stays in the primary colour although the outline rule for icons
// comes later.
void InstallLandingCss() {
  const auto& s = widgets::Scheme();
  pages::InstallPageCss("landing-proxy",
                        ".zk-landing-card { border-radius: 16px; padding: 12px 14px; border: 1px solid " +
                            CssColor(s.outlineVariant) +
                            "; }\n"
                            ".zk-landing-card.zk-landing-active { border: 2px solid " +
                            CssColor(s.primary) +
                            "; }\n"
                            ".zk-landing-card .zk-landing-title { font-weight: 600; }\n"
                            ".zk-landing-card.zk-landing-active .zk-landing-title, .zk-landing-card.zk-landing-active "
                            "image.zk-landing-link { color: " +
                            CssColor(s.primary) +
                            "; }\n"
                            ".zk-landing-card image.zk-landing-link { color: " +
                            CssColor(s.outline) +
                            "; }\n"
                            ".zk-landing-sub { font-size: 12px; color: " +
                            CssColor(s.onSurfaceVariant) +
                            "; }\n"
                            ".zk-landing-chip { font-size: 11px; padding: 2px 8px; border-radius: 8px; background: " +
                            CssColor(s.primaryContainer) + "; color: " + CssColor(s.onPrimaryContainer) +
                            "; }\n"
                            ".zk-landing-info { border-radius: 12px; padding: 10px 12px; background: " +
                            CssColor(s.secondaryContainer) + "; color: " + CssColor(s.onSecondaryContainer) +
                            "; }\n"
                            ".zk-landing-delete { color: " +
                            CssColor(s.error) + "; }\n");
}

// Blank text gives an empty string. For "  8080 " the first kept character is at 2 and the last at
// 5, so the length is 5 - 2 + 1 = 4.
std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

Gtk::Image* Icon(const char* name, int size) {
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(name);
  image->set_pixel_size(size);
  return image;
}

}  // namespace

std::optional<int> ParseLandingPort(const std::string& text) {
  const std::string t = Trimmed(text);
  // The length limit comes before the loop so that the sum cannot overflow: six digits reach
  // 999999 at most. Leading zeros count towards it, so "000080" gives 80 and "0000080" gives none.
  if (t.empty() || t.size() > 6) return std::nullopt;
  int port = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    // "80" runs 0 * 10 + 8 = 8, then 8 * 10 + 0 = 80.
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

LandingProxyView::LandingProxyView(ui::store::Container& container, LandingProxyLinks links)
    : Gtk::Box(Gtk::Orientation::VERTICAL), container_(container), links_(std::move(links)) {
  InstallLandingCss();
  auto* spinner = Gtk::make_managed<Gtk::Spinner>();
  spinner->start();
  spinner->set_halign(Gtk::Align::CENTER);
  spinner->set_valign(Gtk::Align::CENTER);
  // A Gtk::Stack shows its first child until told otherwise, so the spinner must be added before
  // the list. Rebuild() picks between the two by these names.
  body_.add(*spinner, "loading");
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  // The list scrolls only up and down; long texts in it wrap or end in an ellipsis instead.
  scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  list_.set_margin_start(16);
  list_.set_margin_end(16);
  list_.set_margin_top(8);
  list_.set_margin_bottom(16);
  scroller->set_child(list_);
  body_.add(*scroller, "list");
  body_.set_vexpand(true);
  append(body_);
  // Started last, because Load() ends in Rebuild(), which needs the stack and the list in place.
  scope_.Spawn(Load());
}

ui::Task<void> LandingProxyView::Load() {
  store_ = co_await LoadLandingProxies(Prefs());
  // Lowered before Rebuild(), which chooses the visible child by it.
  loading_ = false;
  Rebuild();
}

void LandingProxyView::Rebuild() {
  const auto& l = AppLocalizations::of();
  body_.set_visible_child(loading_ ? "loading" : "list");
  if (store_.items.empty()) {
    while (Gtk::Widget* child = list_.get_first_child()) list_.remove(*child);
    // The loop above took the cards and the info box out of the list, so the pointers to them are
    // dropped as well. A stale info_ would pass the check below on the next rebuild and be used
    // again.
    cards_.clear();
    info_ = nullptr;
    auto* empty = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
    empty->set_valign(Gtk::Align::CENTER);
    empty->set_vexpand(true);
    empty->append(*Icon("media-playlist-shuffle-symbolic", 64));
    auto* none = Gtk::make_managed<Gtk::Label>(l.landingProxyNoItems());
    auto* hint = Gtk::make_managed<Gtk::Label>(l.landingProxyAddHint());
    hint->add_css_class("zk-landing-sub");
    hint->set_wrap(true);
    empty->append(*none);
    empty->append(*hint);
    list_.append(*empty);
    return;
  }
  // Made on the first rebuild with entries, and again after the list was empty; otherwise the same
  // box is kept.
  if (!info_) {
    auto* info = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
    info->add_css_class("zk-landing-info");
    info->append(*Icon("dialog-information-symbolic", 18));
    auto* text = Gtk::make_managed<Gtk::Label>(l.landingProxyInfo());
    text->set_wrap(true);
    text->set_xalign(0);
    text->set_hexpand(true);
    info->append(*text);
    info_ = info;
  }
  std::vector<ShownCard> wanted;
  // The entry and its active flag are what Card() draws from, so a card for which neither changed
  // can keep its widget, and with it an open menu or the focus.
  for (const auto& entry : store_.items) wanted.push_back({entry, store_.isActive(entry)});
  // The info box leads the list; the cards follow in the order of the store.
  std::vector<Gtk::Widget*> order{info_};
  for (Gtk::Widget* card : widgets::KeepUnchangedCards(cards_, std::move(wanted),
                                                       [this](ShownCard& shown) { shown.card = Card(shown.entry); }))
    order.push_back(card);
  widgets::SetChildrenInOrder(list_, order);
}

// Gives null when no shown card has the id, which includes the time before the list is loaded.
Gtk::Widget* LandingProxyView::cardOf(const std::string& id) {
  for (auto& shown : cards_)
    if (shown.entry.id == id) return shown.card;
  return nullptr;
}

// Gives a managed box without a parent; Rebuild() puts it in the list. The click handlers copy the
// entry, because a reference into the store would not survive a change of its vector while the
// card is still shown.
Gtk::Widget* LandingProxyView::Card(const LandingProxyEntry& entry) {
  const auto& l = AppLocalizations::of();
  const bool active = store_.isActive(entry);
  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
  card->add_css_class("zk-landing-card");
  if (active) card->add_css_class("zk-landing-active");
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
  auto* link = Icon(active ? "insert-link-symbolic" : "action-unavailable-symbolic", 22);
  link->add_css_class("zk-landing-link");
  head->append(*link);
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
  texts->set_hexpand(true);
  auto* title = Gtk::make_managed<Gtk::Label>(entry.title());
  title->add_css_class("zk-landing-title");
  title->set_xalign(0);
  title->set_ellipsize(Pango::EllipsizeMode::END);
  auto* sub = Gtk::make_managed<Gtk::Label>(entry.subtitle(l.landingProxyAuth()));
  sub->add_css_class("zk-landing-sub");
  sub->set_xalign(0);
  sub->set_ellipsize(Pango::EllipsizeMode::END);
  texts->append(*title);
  texts->append(*sub);
  head->append(*texts);
  if (active) {
    auto* chip = Gtk::make_managed<Gtk::Label>(l.landingProxyInUse());
    chip->add_css_class("zk-landing-chip");
    chip->set_valign(Gtk::Align::CENTER);
    head->append(*chip);
  }
  // The entry's menu: edit, delete.
  auto* menu = Gtk::make_managed<Gtk::MenuButton>();
  menu->set_icon_name("view-more-symbolic");
  menu->set_has_frame(false);
  menu->set_valign(Gtk::Align::CENTER);
  // The button has an icon and no text, so the entry's title tells a screen reader which card it
  // belongs to.
  widgets::SetAccessibleName(*menu, entry.title());
  auto* popover = Gtk::make_managed<Gtk::Popover>();
  auto* items = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
  // This helper may capture by reference since it is called only within Card(). The click handler
  // inside outlives the call, so it holds the popover pointer and the action by value.
  auto item = [&](const char* icon, const std::string& text, bool danger, std::function<void()> run) {
    auto* button = Gtk::make_managed<Gtk::Button>();
    button->set_has_frame(false);
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    row->append(*Icon(icon, 16));
    row->append(*Gtk::make_managed<Gtk::Label>(text));
    if (danger) row->add_css_class("zk-landing-delete");
    button->set_child(*row);
    widgets::SetAccessibleName(*button, text);
    button->signal_clicked().connect([popover, run = std::move(run)] {
      // Closed before the action runs, because both actions go on to open something else, a sheet
      // or a message.
      popover->popdown();
      run();
    });
    items->append(*button);
  };
  item("document-edit-symbolic", l.edit(), false, [this, entry] { scope_.Spawn(handleEdit(entry)); });
  item("user-trash-symbolic", l.delete_(), true, [this, entry] { scope_.Spawn(handleDelete(entry)); });
  popover->set_child(*items);
  menu->set_popover(*popover);
  head->append(*menu);
  card->append(*head);
  auto* toggle = Gtk::make_managed<Gtk::Button>();
  auto* label = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  label->set_halign(Gtk::Align::CENTER);
  label->append(*Icon(active ? "window-close-symbolic" : "media-playback-start-symbolic", 16));
  const std::string action = active ? l.landingProxyDisable() : l.landingProxyEnable();
  label->append(*Gtk::make_managed<Gtk::Label>(action));
  toggle->set_child(*label);
  widgets::SetAccessibleName(*toggle, action);
  if (!active) toggle->add_css_class("suggested-action");
  // The same button switches on and off: handleActivate() looks at the store at the time of the
  // click, not at the state the card was drawn with.
  toggle->signal_clicked().connect([this, entry] { scope_.Spawn(handleActivate(entry)); });
  card->append(*toggle);
  return card;
}

ui::Task<void> LandingProxyView::Save() { co_await SaveLandingProxies(Prefs(), store_); }

// A reapply link given by the caller replaces the default, which applies the profile through the
// setup action.
void LandingProxyView::Reapply() {
  if (links_.reapply) {
    links_.reapply();
    return;
  }
  // The container is a parameter and not a capture, because a coroutine keeps its parameters in
  // its frame while the captures would die with the temporary lambda. ui::Spawn is used and not
  // scope_, so the work is not tied to this view's life; the container has to outlive it.
  ui::Spawn([](ui::store::Container& c) -> ui::Task<void> {
    co_await c.notifier(setupActionProvider).applyProfile({.force = true, .silence = true});
  }(container_));
}

namespace {

// Opens the form for the entry (none: a new one) and gives what it saved.
ui::Task<std::optional<LandingProxyEntry>> OpenForm(Gtk::Widget& context, std::optional<LandingProxyEntry> entry) {
  // Read once before the sheet opens; the builder below holds it and the entry by value.
  const bool mobile = widgets::IsMobileView(context);
  auto result = co_await widgets::showExtend(
      context,
      [entry, mobile]() -> Gtk::Widget* {
        const auto& l = AppLocalizations::of();
        auto* form = Gtk::make_managed<LandingProxyForm>(entry);
        std::vector<widgets::IconButtonData> actions{{"document-save-symbolic",
                                                      [form] {
                                                        // An empty result means that a field was refused,
                                                        // and the sheet stays open. Otherwise the sheet
                                                        // closes with the entry as its result.
                                                        if (auto saved = form->handleSave())
                                                          widgets::PopSheet(*form, *saved);
                                                      },
                                                      l.save()}};
        return widgets::AdaptiveSheetScaffold(
            *form, entry ? l.landingProxyEditTitle() : l.landingProxyAddTitle(), std::move(actions),
            mobile ? widgets::SheetType::page : widgets::SheetType::sideSheet, l.close(), l.back());
      },
      {.maxWidth = 400});
  // No result and an empty one both count as nothing saved; a value of another type falls through
  // to the last return.
  if (!result || !result->has_value()) co_return std::nullopt;
  if (auto* saved = std::any_cast<LandingProxyEntry>(&*result)) co_return *saved;
  co_return std::nullopt;
}

}  // namespace

// The new entry goes to the end of the list and is not made active, so the profile need not be
// applied again.
ui::Task<void> LandingProxyView::handleAdd() {
  std::optional<LandingProxyEntry> added = co_await OpenForm(*this, std::nullopt);
  if (!added) co_return;
  store_.items.push_back(std::move(*added));
  co_await Save();
  Rebuild();
}

// The entry comes by value since the coroutine is suspended while the form is open, and the card
// that passed it may be gone by then.
ui::Task<void> LandingProxyView::handleEdit(LandingProxyEntry entry) {
  std::optional<LandingProxyEntry> edited = co_await OpenForm(*this, entry);
  if (!edited) co_return;
  // The search runs after the form has closed, because the list may have changed in the meantime.
  // The form keeps the id of the entry it edits, so the id still finds it; if the entry was
  // deleted, the edit is dropped.
  auto it = std::find_if(store_.items.begin(), store_.items.end(), [&](const auto& e) { return e.id == edited->id; });
  if (it == store_.items.end()) co_return;
  *it = std::move(*edited);
  co_await Save();
  Rebuild();
}

// One id holds the choice, so switching an entry on switches the previous one off. With "1"
// active, pressing on "2" makes "2" active, and pressing on "2" again leaves none.
ui::Task<void> LandingProxyView::handleActivate(LandingProxyEntry entry) {
  if (store_.isActive(entry)) {
    store_.activeId.reset();
  } else {
    store_.activeId = entry.id;
  }
  // The save has to end before Reapply(), because the configuration build reads the stored text
  // and not store_.
  co_await Save();
  Rebuild();
  Reapply();
}

ui::Task<void> LandingProxyView::handleDelete(LandingProxyEntry entry) {
  const auto& l = AppLocalizations::of();
  auto answer =
      co_await globalState().showMessage(l.landingProxyDeleteConfirm(entry.label.empty() ? entry.ip : entry.label),
                                         l.delete_(), /*cancelable=*/true, l.delete_());
  // A missing answer counts as a no, so the entry is deleted only after a clear yes.
  if (!answer || !answer->value_or(false)) co_return;
  // Kept in a variable because the reset of activeId below would make isActive() false by the time
  // Reapply() depends on it. Taken after the dialog, it also reflects a switch made while the
  // question was open.
  const bool wasActive = store_.isActive(entry);
  std::erase_if(store_.items, [&](const auto& e) { return e.id == entry.id; });
  // Without this the store would keep the id of an entry that is no longer in it.
  if (wasActive) store_.activeId.reset();
  co_await Save();
  Rebuild();
  if (wasActive) Reapply();
}

LandingProxyForm::LandingProxyForm(std::optional<LandingProxyEntry> editing)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 14), editing_(std::move(editing)) {
  const auto& l = AppLocalizations::of();
  // A new entry starts from the struct's defaults, which give SOCKS5 and blank texts.
  const LandingProxyEntry e = editing_.value_or(LandingProxyEntry{});
  set_margin_start(16);
  set_margin_end(16);
  set_margin_top(12);
  // Collects the fields in the order they are made: name, server, port, user name, password.
  // handleSave() validates them in this order and reads them through the k constants, so check
  // those before adding or moving a field.
  auto field = [&](widgets::TextFieldOptions o) {
    auto* f = Gtk::make_managed<widgets::TextField>(std::move(o));
    fields_.push_back(f);
    return f;
  };
  auto* name = field({.label = l.landingProxyNameOptional(), .value = e.label, .hint = l.landingProxyNameHint()});
  append(*name);
  // The position in this model is the stored choice: 1 is "http" and 0 is "socks5", here and in
  // handleSave(). A protocol text other than "http" is shown as SOCKS5 and saved as "socks5".
  protocol_.set_model(Gtk::StringList::create({"SOCKS5", "HTTP"}));
  protocol_.set_selected(e.protocol == "http" ? 1 : 0);
  widgets::SetAccessibleName(protocol_, l.landingProxyProtocol());
  auto* protocolRow = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
  auto* protocolLabel = Gtk::make_managed<Gtk::Label>(l.landingProxyProtocol());
  protocolLabel->set_hexpand(true);
  protocolLabel->set_xalign(0);
  protocolRow->append(*protocolLabel);
  protocolRow->append(protocol_);
  append(*protocolRow);
  // The validators run long after the constructor has returned, so they hold copies of these
  // texts.
  const std::string serverRequired = l.landingProxyServerRequired(), portRequired = l.landingProxyPortRequired(),
                    portInvalid = l.landingProxyPortInvalid();
  append(*field({.label = l.landingProxyServer(),
                 .value = e.ip,
                 .hint = l.landingProxyServerHint(),
                 .validator = [serverRequired](const std::string& t) -> std::optional<std::string> {
                   if (Trimmed(t).empty()) return serverRequired;
                   return std::nullopt;
                 }}));
  append(*field({.label = l.landingProxyPort(),
                 .value = editing_ ? std::to_string(e.port) : "1080",
                 .hint = l.landingProxyPortHint(),
                 .validator = [portRequired, portInvalid](const std::string& t) -> std::optional<std::string> {
                   // A blank port gets its own message; "0", "80a" and "65536" get the one for an
                   // invalid port.
                   if (Trimmed(t).empty()) return portRequired;
                   if (!ParseLandingPort(t)) return portInvalid;
                   return std::nullopt;
                 }}));
  auto* caption = Gtk::make_managed<Gtk::Label>(l.landingProxyAuthOptional());
  caption->set_xalign(0);
  caption->add_css_class("zk-landing-sub");
  append(*caption);
  // Neither login field has a validator, so both may stay blank for a server without a login.
  append(*field({.label = l.landingProxyUsername(), .value = e.username}));
  append(*field({.label = l.landingProxyPassword(), .value = e.password, .obscure = true}));
}

std::optional<LandingProxyEntry> LandingProxyForm::handleSave() {
  bool valid = true;
  // validate() stands to the left of && so that it runs for each field; the other way round, the
  // first failure would keep the later fields from being checked.
  for (auto* f : fields_) valid = f->validate() && valid;
  if (!valid) return std::nullopt;
  LandingProxyEntry e;
  // An edited entry keeps its id, by which handleEdit() finds it and activeId refers to it.
  e.id = editing_ ? editing_->id : NewLandingProxyId();
  e.label = Trimmed(field(kName).text());
  e.ip = Trimmed(field(kServer).text());
  // The port's validator uses the same parse, so after a passed check the 1080 only serves to
  // unwrap the optional.
  e.port = ParseLandingPort(field(kPort).text()).value_or(1080);
  e.username = Trimmed(field(kUsername).text());
  e.password = Trimmed(field(kPassword).text());
  // The inverse of the selection set in the constructor.
  e.protocol = protocol_.get_selected() == 1 ? "http" : "socks5";
  return e;
}

Gtk::Widget* LandingProxySheet(ui::store::Container& container, widgets::SheetType type, LandingProxyLinks links) {
  const auto& l = AppLocalizations::of();
  auto* view = Gtk::make_managed<LandingProxyView>(container, std::move(links));
  // The action holds a bare pointer to the view; the two belong to the same sheet, and the view is
  // managed by its parent there.
  std::vector<widgets::IconButtonData> actions{{"list-add-symbolic", [view] { view->startAdd(); }, l.add()}};
  return widgets::AdaptiveSheetScaffold(*view, l.landingProxy(), std::move(actions), type, l.close(), l.back());
}

}  // namespace zelk::app::landing
