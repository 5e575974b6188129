/*
 * Builds a source-code editing page from a GtkSourceView, with a title bar, find panel, selection
 * menu and overflow menu, and opens it as a full page or a side sheet. The opener's title and
 * content are kept as a baseline, and each edit to buffer or title is compared with it to enable
 * the save button. Imports from a URL or a file run as coroutines and replace the whole buffer as
 * one undoable step. Those coroutines, like the leave guard, share a liveness flag that the
 * destructor clears, so code resuming after an await must test it before touching the page.
 */
#include "app/pages/editor/editor_page.h"

#include <gtkmm/centerbox.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/gesturelongpress.h>
#include <gtkmm/scrolledwindow.h>

#include <fstream>
#include <sstream>

#include "app/helpers/helpers.h"
#include "app/l10n/l10n.h"
#include "app/pages/editor/editor_style.h"
#include "app/pages/editor/find_panel.h"
#include "app/pages/editor/selection_menu.h"
#include "app/state/error_messages.h"
#include "app/status/status_manager.h"
#include "app/widgets/chip/chips.h"
#include "app/widgets/context/context.h"
#include "app/widgets/input/input_dialog.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/theme/widget_style.h"

namespace zelk::app::editor {
namespace {

using L = AppLocalizations;

constexpr int kUrlMaxLength = 2048;

// The object is allocated once and never deleted, so no destructor runs at exit while a page or a
// suspended import could still use the links.
EditorLinks& InstalledLinks() {
  static EditorLinks* links = new EditorLinks();  // outlives every page
  return *links;
}

const char* LanguageId(EditorLanguage language) {
  switch (language) {
    case EditorLanguage::yaml:
      return "yaml";
    case EditorLanguage::javascript:
      return "js";
    case EditorLanguage::json:
      return "json";
  }
  // Reached only for a value outside the three enumerators. With no default case, a compiler can
  // warn when a new language is added but not handled above.
  return "js";
}

// Returns a copy of the whole buffer. TRUE includes invisible characters, so text hidden by a tag
// still counts. GTK hands over an allocated string, hence the g_free.
std::string BufferText(GtkSourceBuffer* buffer) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(GTK_TEXT_BUFFER(buffer), &start, &end);
  char* text = gtk_text_buffer_get_text(GTK_TEXT_BUFFER(buffer), &start, &end, TRUE);
  std::string out(text);
  g_free(text);
  return out;
}

// The editor's font: the body-large size, growing at half the rate of the text scale.
void ApplyFont(GtkSourceView* view) {
  // A text scale of 1.5 gives the factor 0.5 * 0.5 + 1 = 1.25, so a 16px base becomes 20px. At
  // scale 1 the size is unchanged.
  const double scale = widgets::Theme().textScaleFactor();
  const double size = widgets::Texts().bodyLarge.size * ((scale - 1) * 0.5 + 1);
  widgets::StyleWidget(*Glib::wrap(GTK_WIDGET(view)),
                       "font-family: \"JetBrainsMono\", monospace; font-size: " + std::to_string(size) + "px;");
  gtk_widget_add_css_class(GTK_WIDGET(view), "code-editor");
}

// Decides whether the page may be left: true at once when the opener gave no callback, otherwise
// the callback's answer. The flag and the callback are taken by value so that they live in the
// coroutine frame across the await. If the page was destroyed meanwhile, the result is false even
// when the answer was yes.
ui::Task<bool> AskOpener(EditorPage* page, std::shared_ptr<bool> alive,
                         std::function<ui::Task<bool>(Gtk::Widget&, std::string, std::string)> onPop) {
  if (!onPop) co_return true;
  const bool yes = co_await onPop(*page, page->title(), page->text());
  co_return yes&&* alive;
}

}  // namespace

// Replaces the links for imports that start later. An import already under way goes on with the
// copy it took.
void SetEditorLinks(EditorLinks links) { InstalledLinks() = std::move(links); }

EditorPage::EditorPage(EditorPageOptions options, widgets::SheetType type, bool mobile)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0), options_(std::move(options)) {
  add_css_class("editor-page");
  GtkSourceLanguageManager* languages = gtk_source_language_manager_get_default();
  // The page owns this reference and releases it in the destructor. The view takes its own, so the
  // two lifetimes are independent.
  buffer_ = gtk_source_buffer_new(nullptr);
  // Highlighting for the first language the opener names.
  if (!options_.languages.empty())
    if (GtkSourceLanguage* language =
            gtk_source_language_manager_get_language(languages, LanguageId(options_.languages.front())))
      gtk_source_buffer_set_language(buffer_, language);
  gtk_source_buffer_set_style_scheme(buffer_, AtomOneLightScheme());
  // The opening text is no step the user can undo.
  gtk_text_buffer_set_enable_undo(GTK_TEXT_BUFFER(buffer_), FALSE);
  gtk_text_buffer_set_text(GTK_TEXT_BUFFER(buffer_), options_.content.c_str(), -1);
  gtk_text_buffer_set_enable_undo(GTK_TEXT_BUFFER(buffer_), TRUE);
  // Inserting the text pushed the cursor to its end. Moving it back makes the page open at the
  // top.
  GtkTextIter start;
  gtk_text_buffer_get_start_iter(GTK_TEXT_BUFFER(buffer_), &start);
  gtk_text_buffer_place_cursor(GTK_TEXT_BUFFER(buffer_), &start);

  view_ = GTK_SOURCE_VIEW(gtk_source_view_new_with_buffer(buffer_));
  gtk_source_view_set_show_line_numbers(view_, TRUE);
  gtk_source_view_set_highlight_current_line(view_, TRUE);
  gtk_source_view_set_auto_indent(view_, TRUE);
  gtk_source_view_set_tab_width(view_, 2);
  gtk_source_view_set_insert_spaces_instead_of_tabs(view_, TRUE);
  gtk_text_view_set_right_margin(GTK_TEXT_VIEW(view_), 16);
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(view_), TRUE);
  ApplyFont(view_);

  // With null settings the context creates its own, which is why wrap-around is set through the
  // context on the next line.
  search_ = gtk_source_search_context_new(buffer_, nullptr);
  gtk_source_search_settings_set_wrap_around(gtk_source_search_context_get_settings(search_), TRUE);
  gtk_source_search_context_set_highlight(search_, FALSE);

  // AppBar creates title_ and save_, so it has to run before the "changed" handler is connected
  // and before the first UpdateSave, both of which rely on them.
  append(*AppBar(type));
  find_ = Gtk::make_managed<FindPanel>(view_, search_, mobile, [this] { gtk_widget_grab_focus(GTK_WIDGET(view_)); });
  append(*find_);

  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_vexpand(true);
  scroller->set_hexpand(true);
  gtk_scrolled_window_set_child(scroller->gobj(), GTK_WIDGET(view_));
  overlay_ = Gtk::make_managed<Gtk::Overlay>();
  overlay_->set_child(*scroller);
  overlay_->set_vexpand(true);
  append(*overlay_);
  menu_ = std::make_unique<SelectionMenu>(*overlay_, *Glib::wrap(GTK_TEXT_VIEW(view_)));

  // The secondary click and the long press open our selection menu in place of the stock one.
  auto secondary = Gtk::GestureClick::create();
  secondary->set_button(GDK_BUTTON_SECONDARY);
  secondary->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  // The handler holds a raw pointer to its own gesture, since a counted one would form a cycle and
  // keep the gesture alive forever. Claiming the sequence in the capture phase keeps the click
  // from the view's own handlers.
  secondary->signal_pressed().connect([this, g = secondary.get()](int, double x, double y) {
    g->set_state(Gtk::EventSequenceState::CLAIMED);
    double ox = x, oy = y;
    // The click arrives in the view's coordinates, but the menu was built on the overlay, so the
    // point is converted first.
    gtk_widget_translate_coordinates(GTK_WIDGET(view_), GTK_WIDGET(overlay_->gobj()), x, y, &ox, &oy);
    menu_->show(ox, oy);
  });
  // The widget takes over the reference it is given. The extra g_object_ref supplies it, as the
  // local smart pointer drops its own at the end of the constructor.
  gtk_widget_add_controller(GTK_WIDGET(view_), GTK_EVENT_CONTROLLER(g_object_ref(secondary->gobj())));
  auto press = Gtk::GestureLongPress::create();
  press->set_touch_only(true);
  press->signal_pressed().connect([this](double x, double y) {
    double ox = x, oy = y;
    gtk_widget_translate_coordinates(GTK_WIDGET(view_), GTK_WIDGET(overlay_->gobj()), x, y, &ox, &oy);
    menu_->show(ox, oy);
  });
  gtk_widget_add_controller(GTK_WIDGET(view_), GTK_EVENT_CONTROLLER(g_object_ref(press->gobj())));

  // The swapped form passes the page as the first argument. The handler id is kept because the
  // destructor has to disconnect it.
  changed_ = g_signal_connect_swapped(
      buffer_, "changed", G_CALLBACK(+[](gpointer self) { static_cast<EditorPage*>(self)->UpdateSave(); }), this);
  // Every way out of the sheet asks the opener first.
  signal_map().connect([this] {
    // Registered on map because the page is not yet inside a window while its constructor runs. It
    // is set again each time the page is mapped.
    widgets::SetLeaveGuard(*this,
                           [this, alive = alive_, onPop = options_.onPop] { return AskOpener(this, alive, onPop); });
  });
  UpdateSave();
}

// Clearing the flag comes first, so suspended imports and guards see the page as gone when they
// resume.
EditorPage::~EditorPage() {
  *alive_ = false;
  menu_.reset();  // the selection menu goes first
  // The view may keep the buffer alive beyond this point, and a later change would then call
  // UpdateSave on a destroyed page.
  g_signal_handler_disconnect(buffer_, changed_);
  g_object_unref(search_);
  g_object_unref(buffer_);
}

Gtk::Widget* EditorPage::AppBar(widgets::SheetType type) {
  const auto& l = L::of();
  auto* bar = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
  bar->set_size_request(-1, 56);
  bar->set_margin_start(4);
  bar->set_margin_end(4);
  bar->append(*widgets::LeaveButton(type, l.close(), l.back()));
  title_ = Gtk::make_managed<Gtk::Entry>();
  title_->set_text(options_.title);
  title_->set_max_length(kTitleMaxLength);
  title_->set_placeholder_text(l.unnamed());
  title_->set_has_frame(false);
  title_->add_css_class("title-large");
  title_->set_hexpand(true);
  title_->set_valign(Gtk::Align::CENTER);
  // Connected after the initial set_text, because UpdateSave uses save_, which is created only
  // below.
  title_->signal_changed().connect([this] { UpdateSave(); });
  bar->append(*title_);
  save_ = widgets::CompactIconButton("document-save-symbolic", l.save(), [this] {
    if (options_.onSave) options_.onSave(*this, title(), text());
  });
  save_->set_valign(Gtk::Align::CENTER);
  bar->append(*save_);
  more_ = widgets::PopupMenuButton(l.more(), [this] { return MenuItems(); });
  more_->set_valign(Gtk::Align::CENTER);
  bar->append(*more_);
  return bar;
}

// Builds the entries from the state at the time of the call: undo and redo carry a null action
// when there is no step to take. The two import entries test the liveness flag before starting a
// coroutine on the page.
std::vector<widgets::PopupMenuItem> EditorPage::MenuItems() {
  const auto& l = L::of();
  std::vector<widgets::PopupMenuItem> items;
  items.push_back({l.search(), "system-search-symbolic", [this] { startFind(); }, {}});
  items.push_back(
      {l.undo(), "edit-undo-symbolic", canUndo() ? std::function<void()>([this] { undo(); }) : nullptr, {}});
  items.push_back(
      {l.redo(), "edit-redo-symbolic", canRedo() ? std::function<void()>([this] { redo(); }) : nullptr, {}});
  auto alive = alive_;
  widgets::PopupMenuItem fetch{l.externalFetch(), "go-down-symbolic", nullptr, {}};
  fetch.children.push_back({l.importUrl(),
                            std::nullopt,
                            [this, alive] {
                              if (*alive) ui::Spawn(importFromUrl());
                            },
                            {}});
  fetch.children.push_back({l.importFile(),
                            std::nullopt,
                            [this, alive] {
                              if (*alive) ui::Spawn(importFromFile());
                            },
                            {}});
  items.push_back(std::move(fetch));
  return items;
}

void EditorPage::UpdateSave() { save_->set_sensitive(canSave()); }

// Takes new baseline values from the opener. Only a value that differs from the old baseline is
// written to the widgets: if the baseline is "a" and the user has typed "ab", update with "a"
// leaves "ab" in place.
void EditorPage::update(const std::string& title, const std::string& content) {
  if (content != options_.content) {
    // The baseline moves before the buffer does, so the UpdateSave calls triggered by replaceText
    // compare against the new content.
    options_.content = content;
    replaceText(content);
    // The opener's new text starts a new history.
    gtk_text_buffer_set_enable_undo(GTK_TEXT_BUFFER(buffer_), FALSE);
    gtk_text_buffer_set_enable_undo(GTK_TEXT_BUFFER(buffer_), TRUE);
  }
  if (title != options_.title) {
    options_.title = title;
    title_->set_text(title);
  }
  UpdateSave();
}

std::string EditorPage::text() const { return BufferText(buffer_); }
std::string EditorPage::title() const { return title_->get_text(); }
// Compares with the baseline instead of tracking edits, so typing a character and deleting it
// disables saving again. Running onSave does not move the baseline here; update does.
bool EditorPage::canSave() const { return text() != options_.content || title() != options_.title; }
bool EditorPage::canUndo() const { return gtk_text_buffer_get_can_undo(GTK_TEXT_BUFFER(buffer_)); }
bool EditorPage::canRedo() const { return gtk_text_buffer_get_can_redo(GTK_TEXT_BUFFER(buffer_)); }
void EditorPage::undo() { gtk_text_buffer_undo(GTK_TEXT_BUFFER(buffer_)); }
void EditorPage::redo() { gtk_text_buffer_redo(GTK_TEXT_BUFFER(buffer_)); }
void EditorPage::startFind() { find_->start(); }
bool EditorPage::selectionMenuShown() const { return menu_->shown(); }

// Swaps the whole text inside one user action, so a single undo brings back the old text instead
// of stopping at an empty buffer. The text must be valid UTF-8, as GTK requires for inserts.
void EditorPage::replaceText(const std::string& text) {
  GtkTextBuffer* buffer = GTK_TEXT_BUFFER(buffer_);
  gtk_text_buffer_begin_user_action(buffer);
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gtk_text_buffer_delete(buffer, &start, &end);
  gtk_text_buffer_get_start_iter(buffer, &start);
  gtk_text_buffer_insert(buffer, &start, text.c_str(), static_cast<int>(text.size()));
  gtk_text_buffer_end_user_action(buffer);
}

// Asks for an address, fetches it and replaces the text. Cancelling the dialog or losing the page
// ends it silently, while a failed fetch shows a notifier and leaves the buffer as it was.
ui::Task<void> EditorPage::importFromUrl() {
  const auto& l = L::of();
  auto alive = alive_;
  widgets::ModalHost* host = widgets::ModalHost::Of(*this);
  if (!host) co_return;
  widgets::InputDialogRequest request;
  request.title = l.import_();
  request.labelText = l.url();
  request.maxLength = kUrlMaxLength;
  request.texts = {.cancel = l.cancel(), .reset = {}, .submit = l.confirm()};
  // Returning nullopt accepts the input. The empty check comes first so that a blank field gets
  // its own message and not the one for a malformed URL.
  request.validator = [](const std::string& text) -> widgets::Validation {
    const auto& m = L::of();
    if (text.empty()) return m.emptyTip(m.value());
    if (!ui::isUrl(text)) return m.urlTip(m.value());
    return std::nullopt;
  };
  std::optional<std::string> url = co_await widgets::ShowInputDialog(*host, std::move(request));
  if (!url || !*alive) co_return;
  // Copied so that the function being awaited stays alive and unchanged even if SetEditorLinks
  // runs during the fetch.
  const EditorLinks links = InstalledLinks();
  ui::Result<std::string> body =
      links.fetchText ? co_await links.fetchText(*url) : ui::Fail(ui::Error::State("no HTTP client"));
  if (!*alive) co_return;
  if (!body) {
    const auto& m = L::of();
    (void)showNotifier(networkErrorMessage(body.error(), m).value_or(m.unknownNetworkError()), MessageLevel::error);
    co_return;
  }
  replaceText(*body);
}

// Every failure here returns silently and keeps the current text: no picker installed, no file
// chosen, a file that cannot be opened, or bytes that are not UTF-8.
ui::Task<void> EditorPage::importFromFile() {
  auto alive = alive_;
  const EditorLinks links = InstalledLinks();
  if (!links.pickFile) co_return;
  std::optional<std::string> path = co_await links.pickFile();
  if (!path || !*alive) co_return;
  std::ifstream in(*path, std::ios::binary);
  if (!in) co_return;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // An empty file yields an empty string, which passes the check below and clears the editor. A
  // NUL byte fails it, because the length is given explicitly.
  const std::string text = bytes.str();
  // Only UTF-8 text is taken.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) co_return;
  replaceText(text);
}

// The layout is decided once, at opening, and stays fixed for that page. The builder owns the
// options and copies them into the page it creates, so the caller's object need not outlive this
// call.
ui::Future<std::optional<std::any>> OpenEditorPage(const Gtk::Widget& context, EditorPageOptions options) {
  const bool mobile = widgets::IsMobileView(context);
  return widgets::showExtend(context,
                             [options = std::move(options), mobile]() -> Gtk::Widget* {
                               return Gtk::make_managed<EditorPage>(
                                   options, mobile ? widgets::SheetType::page : widgets::SheetType::sideSheet, mobile);
                             },
                             {.maxWidth = 600, .blur = true});
}

}  // namespace zelk::app::editor
