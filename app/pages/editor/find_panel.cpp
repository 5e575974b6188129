/*
 * Drives a GtkSourceView search context from an input, two toggles and step buttons, and shows
 * which match is current. The current match is simply the buffer's selection: typing and stepping
 * find a match and select it, and Update reads the position back from that selection. The context
 * counts matches in the background, so Update also runs when the count changes or the cursor
 * moves. The panel keeps its search text while hidden; starting and stopping switch only its
 * visibility and the highlighting.
 */
#include "app/pages/editor/find_panel.h"

#include <gtkmm/eventcontrollerkey.h>

#include <algorithm>

#include "app/l10n/l10n.h"
#include "app/widgets/chip/chips.h"
#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"
#include "app/widgets/theme/widget_style.h"

namespace zelk::app::editor {
namespace {

// Counted in characters, as the entry's length limit is, not in bytes.
constexpr int kMaxSearch = 256;
constexpr int kToggle = 28;

Gtk::ToggleButton* OptionToggle(const char* text) {
  auto* toggle = Gtk::make_managed<Gtk::ToggleButton>(text);
  toggle->set_size_request(kToggle, kToggle);
  toggle->set_valign(Gtk::Align::CENTER);
  toggle->add_css_class("flat");
  gtk_widget_set_cursor_from_name(GTK_WIDGET(toggle->gobj()), "pointer");
  // A click on the toggle leaves the keyboard where it was, so the user can go on typing in the
  // input.
  toggle->set_focus_on_click(false);
  return toggle;
}

}  // namespace

// Zero and negative values both give `none`, because the context reports -1 while its scan is
// unfinished. So 3 and 12 give "3/12", while -1 and 0 give `none`.
std::string FindResultText(int position, int count, const std::string& none) {
  if (count <= 0 || position <= 0) return none;
  return std::to_string(position) + "/" + std::to_string(count);
}

FindPanel::FindPanel(GtkSourceView* view, GtkSourceSearchContext* search, bool mobile, std::function<void()> onClose)
    : Gtk::Box(mobile ? Gtk::Orientation::VERTICAL : Gtk::Orientation::HORIZONTAL, mobile ? 4 : 12),
      view_(view),
      search_(search),
      settings_(gtk_source_search_context_get_settings(search)),
      on_close_(std::move(onClose)) {
  const auto& l = AppLocalizations::of();
  // Keeps the context, and with it the borrowed settings_, alive until the destructor has
  // disconnected its handlers. The view is not referenced, so it must outlive any use of the
  // panel.
  g_object_ref(search_);
  add_css_class("find-panel");
  set_size_request(-1, mobile ? 112 : 56);
  set_margin_bottom(8);
  set_margin_start(16);
  set_margin_end(16);
  set_margin_top(12);

  // The input, with its two toggles inside an outlined frame.
  auto* field = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  field->add_css_class("find-field");
  widgets::StyleWidget(*field, "border: 1px solid " + widgets::CssColor(widgets::Scheme().outline) +
                                   "; border-radius: 4px; padding: 0 4px;");
  input_ = Gtk::make_managed<Gtk::Entry>();
  input_->set_max_length(kMaxSearch);
  input_->set_hexpand(true);
  input_->set_has_frame(false);
  field->append(*input_);
  case_ = OptionToggle("Aa");
  case_->set_tooltip_text("Aa");
  regex_ = OptionToggle(".*");
  regex_->set_tooltip_text(".*");
  field->append(*case_);
  field->append(*regex_);
  field->set_valign(Gtk::Align::CENTER);
  if (!mobile) field->set_size_request(360, -1);

  result_ = Gtk::make_managed<Gtk::Label>(l.none());
  result_->add_css_class("body-medium");
  previous_ = widgets::CompactIconButton("go-up-symbolic", l.previousMatch(), [this] { previous(); });
  next_ = widgets::CompactIconButton("go-down-symbolic", l.nextMatch(), [this] { next(); });
  Gtk::Button* close = widgets::CompactIconButton(
      "window-close-symbolic", l.close(), [this] { stop(); }, /*tonal=*/true);
  auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 2);
  buttons->set_halign(Gtk::Align::END);
  buttons->set_hexpand(true);
  buttons->set_valign(Gtk::Align::CENTER);
  buttons->append(*previous_);
  buttons->append(*next_);
  close->set_margin_start(2);
  buttons->append(*close);
  result_->set_valign(Gtk::Align::CENTER);
  if (mobile) {
    auto* top = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    top->append(*result_);
    top->append(*buttons);
    append(*top);
    append(*field);
  } else {
    append(*field);
    append(*result_);
    append(*buttons);
  }

  input_->signal_changed().connect([this] {
    const std::string text = input_->get_text();
    // Null switches the search off, so clearing the input also clears the matches.
    gtk_source_search_settings_set_search_text(settings_, text.empty() ? nullptr : text.c_str());
    // Search as the user types: the match grows in place while it still matches.
    GtkTextBuffer* buffer = GTK_TEXT_BUFFER(gtk_source_search_context_get_buffer(search_));
    GtkTextIter from, ignored, start, end;
    // The search starts at the selection's start, not its end. In "const main = (config)" typing
    // "con" selects 0 to 3; adding "f" searches from 0 again and moves on to "config" at 14.
    // Starting at the end would skip a match that still fits the longer text.
    gtk_text_buffer_get_selection_bounds(buffer, &from, &ignored);
    gboolean wrapped = FALSE;
    // Without a match the selection stays where it was.
    if (gtk_source_search_context_forward(search_, &from, &start, &end, &wrapped)) Select(start, end);
    Update();
  });
  input_->signal_activate().connect([this] {
    // The count is -1 during a scan, so Enter does not step until the count is known.
    if (gtk_source_search_context_get_occurrences_count(search_) > 0) next();
    // A plain grab_focus would select the whole input, and the next key typed would replace the
    // search text.
    input_->grab_focus_without_selecting();
  });
  auto keys = Gtk::EventControllerKey::create();
  keys->signal_key_pressed().connect(
      [this](guint key, guint, Gdk::ModifierType) {
        // Other keys are passed on, so the entry still receives them.
        if (key != GDK_KEY_Escape) return false;
        stop();
        // Returning true consumes Escape, so it closes the panel and goes no further, for instance
        // to a handler that would leave the page.
        return true;
      },
      false);
  input_->add_controller(keys);
  case_->signal_toggled().connect([this] {
    // The toggle changes which matches count but selects none; the shown position is worked out
    // again from the selection as it stands.
    gtk_source_search_settings_set_case_sensitive(settings_, case_->get_active());
    // This replaces the whole class list, so both lists must name every class the toggle is to
    // keep.
    case_->set_css_classes(case_->get_active() ? std::vector<Glib::ustring>{"tonal"}
                                               : std::vector<Glib::ustring>{"flat"});
    Update();
  });
  regex_->signal_toggled().connect([this] {
    gtk_source_search_settings_set_regex_enabled(settings_, regex_->get_active());
    regex_->set_css_classes(regex_->get_active() ? std::vector<Glib::ustring>{"tonal"}
                                                 : std::vector<Glib::ustring>{"flat"});
    Update();
  });
  // The count comes in as the context scans the text; the position follows the selection.
  count_handler_ =
      g_signal_connect_swapped(search_, "notify::occurrences-count",
                               G_CALLBACK(+[](gpointer self) { static_cast<FindPanel*>(self)->Update(); }), this);
  // Only the cursor and the selection's end move the position shown; the buffer sets other
  // marks on every keystroke.
  mark_handler_ =
      g_signal_connect(gtk_source_search_context_get_buffer(search_), "mark-set",
                       G_CALLBACK(+[](GtkTextBuffer* b, GtkTextIter*, GtkTextMark* mark, gpointer self) {
                         if (mark == gtk_text_buffer_get_insert(b) || mark == gtk_text_buffer_get_selection_bound(b))
                           static_cast<FindPanel*>(self)->Update();
                       }),
                       this);
  set_visible(false);
  Update();
}

FindPanel::~FindPanel() {
  // The handlers hold a bare pointer to this panel, and the context and buffer may outlive it. The
  // buffer is reached through search_, so both disconnects must come before the unref.
  g_signal_handler_disconnect(search_, count_handler_);
  g_signal_handler_disconnect(gtk_source_search_context_get_buffer(search_), mark_handler_);
  g_object_unref(search_);
}

void FindPanel::start() {
  // Shown first, since a hidden widget cannot take the keyboard.
  set_visible(true);
  gtk_source_search_context_set_highlight(search_, TRUE);
  input_->grab_focus();
  Update();
}

void FindPanel::stop() {
  // Makes a repeated stop harmless: on_close_ runs once for each time the panel was shown.
  if (!get_visible()) return;
  set_visible(false);
  gtk_source_search_context_set_highlight(search_, FALSE);
  // Runs last, so active() is already false inside the callback.
  if (on_close_) on_close_();
}

void FindPanel::Select(const GtkTextIter& start, const GtkTextIter& end) {
  GtkTextBuffer* buffer = GTK_TEXT_BUFFER(gtk_source_search_context_get_buffer(search_));
  // Puts the cursor at the match's start and the selection bound at its end. Both marks raise
  // "mark-set", which brings Update in.
  gtk_text_buffer_select_range(buffer, &start, &end);
  // With alignment off, the view scrolls only as far as needed to keep the cursor a tenth of its
  // size away from the edges; the last two arguments are then ignored.
  gtk_text_view_scroll_to_mark(GTK_TEXT_VIEW(view_), gtk_text_buffer_get_insert(buffer), 0.1, FALSE, 0, 0);
}

void FindPanel::next() { Step(/*forward=*/true); }
void FindPanel::previous() { Step(/*forward=*/false); }

void FindPanel::Step(bool forward) {
  GtkTextBuffer* buffer = GTK_TEXT_BUFFER(gtk_source_search_context_get_buffer(search_));
  GtkTextIter first, last, start, end;
  // With nothing selected both ends are the cursor. With match 1 of 3 selected, going forward from
  // its end reaches 2, while going from its start would find 1 again.
  gtk_text_buffer_get_selection_bounds(buffer, &first, &last);
  gboolean wrapped = FALSE;
  // Forward from the selection's end, backward from its start.
  const bool found = forward ? gtk_source_search_context_forward(search_, &last, &start, &end, &wrapped)
                             : gtk_source_search_context_backward(search_, &first, &start, &end, &wrapped);
  if (found) Select(start, end);
  Update();
}

void FindPanel::Update() {
  GtkTextBuffer* buffer = GTK_TEXT_BUFFER(gtk_source_search_context_get_buffer(search_));
  // Is -1 until the whole buffer has been scanned; this is then treated like no match, and the
  // count's notification brings the final number.
  const int count = gtk_source_search_context_get_occurrences_count(search_);
  GtkTextIter start, end;
  gtk_text_buffer_get_selection_bounds(buffer, &start, &end);
  // Gives a positive number only when the selection is exactly a match; otherwise current_ is left
  // to the clamp below.
  const int position = count > 0 ? gtk_source_search_context_get_occurrence_position(search_, &start, &end) : 0;
  const bool found = count > 0;
  // With the cursor moved off the matches, the last match reached stays the current one.
  if (position > 0) current_ = position;
  // If current_ is 3 and the count falls to 2, it becomes 2. After a reset to 0, new matches show
  // as 1 until one is selected. The check on `found` is needed because std::clamp requires its
  // upper bound to be at least 1 here.
  current_ = found ? std::clamp(current_, 1, count) : 0;
  result_->set_text(FindResultText(current_, count, AppLocalizations::of().none()));
  previous_->set_sensitive(found);
  next_->set_sensitive(found);
}

}  // namespace zelk::app::editor
