/*
 * Builds a floating row of flat buttons over a text view and runs the clipboard or selection
 * action behind the one pressed. show() stores the point and calls Build(); the buffer's "changed"
 * and "mark-set" signals call Build() again while a bar is up, so the entries follow the
 * selection. just_shown_ lets the first build after show() stand without a selection, whereas a
 * later build without one closes the menu. Run() closes the bar, acts on the buffer and hands the
 * focus back to the text.
 */
#include "app/pages/editor/selection_menu.h"

#include <gtkmm/button.h>

#include "app/l10n/l10n.h"
#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"
#include "app/widgets/theme/widget_style.h"

namespace zelk::app::editor {

// The order here is the order on screen. Of 10 characters, 0 selected gives paste alone, 4
// selected gives copy, paste, cut, selectAll, and 10 selected gives copy, paste, cut.
std::vector<SelectionAction> SelectionEntries(int selected, int total) {
  std::vector<SelectionAction> out;
  if (selected > 0) out.push_back(SelectionAction::copy);
  out.push_back(SelectionAction::paste);
  if (selected > 0) out.push_back(SelectionAction::cut);
  if (selected > 0 && selected < total) out.push_back(SelectionAction::selectAll);
  return out;
}

SelectionMenu::SelectionMenu(Gtk::Overlay& overlay, Gtk::TextView& view) : overlay_(overlay), view_(view) {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view_.gobj());
  // The unary plus turns the captureless lambda into a plain function pointer for G_CALLBACK; the
  // menu comes back through the user data. The shown() check keeps typing from opening a menu.
  auto rebuild = +[](GtkTextBuffer*, gpointer self) {
    auto* menu = static_cast<SelectionMenu*>(self);
    if (menu->shown()) menu->Build();
  };
  changed_ = g_signal_connect(buffer, "changed", G_CALLBACK(rebuild), this);
  // "mark-set" fires for any mark of the buffer; only the insert and selection-bound marks delimit
  // the selection, so the others cause no rebuild.
  mark_ = g_signal_connect(
      buffer, "mark-set", G_CALLBACK(+[](GtkTextBuffer* b, GtkTextIter*, GtkTextMark* mark, gpointer self) {
        if (mark == gtk_text_buffer_get_insert(b) || mark == gtk_text_buffer_get_selection_bound(b))
          if (static_cast<SelectionMenu*>(self)->shown()) static_cast<SelectionMenu*>(self)->Build();
      }),
      this);
}

// Both handlers hold a raw pointer to this menu, so they have to go with it. The ids belong to the
// buffer the constructor saw, hence the view must still be alive and have that same buffer.
SelectionMenu::~SelectionMenu() {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view_.gobj());
  g_signal_handler_disconnect(buffer, changed_);
  g_signal_handler_disconnect(buffer, mark_);
}

void SelectionMenu::show(double x, double y) {
  remove();
  x_ = x;
  y_ = y;
  // Spent by the next Build(): it permits a menu with Paste alone when nothing is selected at the
  // click.
  just_shown_ = true;
  Build();
}

void SelectionMenu::remove() {
  if (bar_) overlay_.remove_overlay(*bar_);
  bar_ = nullptr;
  just_shown_ = true;
}

void SelectionMenu::Build() {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view_.gobj());
  GtkTextIter start, end;
  const bool any = gtk_text_buffer_get_selection_bounds(buffer, &start, &end);
  // Offsets count characters, the same unit as the buffer's character count below: a selection
  // from 3 to 8 gives 5.
  const int selected = any ? gtk_text_iter_get_offset(&end) - gtk_text_iter_get_offset(&start) : 0;
  const bool first = just_shown_;
  just_shown_ = false;
  if (!first && selected == 0) return remove();
  const std::vector<SelectionAction> entries = SelectionEntries(selected, gtk_text_buffer_get_char_count(buffer));
  if (bar_) overlay_.remove_overlay(*bar_);
  bar_ = nullptr;
  if (entries.empty()) return;
  const auto& l = AppLocalizations::of();
  bar_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  bar_->add_css_class("selection-toolbar");
  const auto& scheme = widgets::Scheme();
  widgets::StyleWidget(*bar_, "background-color: " + widgets::CssColor(scheme.surfaceContainerHigh) +
                                  "; border-radius: 8px; box-shadow: 0 2px 6px rgba(0,0,0,0.25); padding: 2px;");
  bar_->set_halign(Gtk::Align::START);
  bar_->set_valign(Gtk::Align::START);
  // Aligned to the start and the top, the bar takes its position from its margins; the casts drop
  // fractions, so 12.8 becomes 12.
  bar_->set_margin_start(static_cast<int>(x_));
  bar_->set_margin_top(static_cast<int>(y_));
  for (SelectionAction action : entries) {
    const std::string text = action == SelectionAction::copy    ? l.copy()
                             : action == SelectionAction::paste ? l.paste()
                             : action == SelectionAction::cut   ? l.cut()
                                                                : l.selectAll();
    auto* button = Gtk::make_managed<Gtk::Button>(text);
    button->add_css_class("flat");
    widgets::StyleWidget(*button, "color: " + widgets::CssColor(scheme.onSurface) + ";");
    button->set_focus_on_click(false);
    button->signal_clicked().connect([this, action] { Run(action); });
    bar_->append(*button);
  }
  overlay_.add_overlay(*bar_);
}

void SelectionMenu::Run(SelectionAction action) {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view_.gobj());
  GdkClipboard* clipboard = gtk_widget_get_clipboard(GTK_WIDGET(view_.gobj()));
  remove();  // before the action, whose changes would rebuild it
  switch (action) {
    case SelectionAction::copy:
      gtk_text_buffer_copy_clipboard(buffer, clipboard);
      break;
    case SelectionAction::paste:
      // The null location pastes at the cursor.
      gtk_text_buffer_paste_clipboard(buffer, clipboard, nullptr, TRUE);
      break;
    case SelectionAction::cut:
      gtk_text_buffer_cut_clipboard(buffer, clipboard, TRUE);
      break;
    case SelectionAction::selectAll: {
      GtkTextIter s, e;
      gtk_text_buffer_get_bounds(buffer, &s, &e);
      gtk_text_buffer_select_range(buffer, &s, &e);
      break;
    }
  }
  view_.grab_focus();
}

}  // namespace zelk::app::editor
