/*
 * Gives a list page its selection controls: a button bar that follows the mode, a row wrapper with
 * a check box, and an Escape handler. None of them stores which rows are selected; the caller
 * passes the state in and changes it in the callbacks. The bar stays empty until setSelectionMode
 * is first called.
 */
#include "app/pages/settings/selection_actions.h"

#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/overlay.h>

#include "app/l10n/l10n.h"
#include "app/widgets/chip/chips.h"
#include "app/widgets/list/sections.h"

namespace zelk::app::settings_pages {

SelectionActions::SelectionActions(std::function<void()> onDelete, std::function<void()> onSelectAll,
                                   std::function<void()> onAdd)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 8),
      on_delete_(std::move(onDelete)),
      on_select_all_(std::move(onSelectAll)),
      on_add_(std::move(onAdd)) {}

void SelectionActions::setSelectionMode(bool selectionMode) {
  // An unset shown_ equals neither mode, so the first call builds the buttons even for false.
  if (shown_ == selectionMode) return;
  shown_ = selectionMode;
  const auto& l = AppLocalizations::of();
  while (Gtk::Widget* child = get_first_child()) remove(*child);
  if (selectionMode) {
    append(*widgets::CompactIconButton("user-trash-symbolic", l.delete_(), on_delete_, /*tonal=*/true));
    append(*widgets::CompactFilledButton(l.selectAll(), on_select_all_));
  } else {
    append(*widgets::CompactFilledButton(l.add(), on_add_, /*tonal=*/true));
  }
}

Gtk::Widget* SelectableRow(Gtk::Widget& row, bool selected, std::function<void()> onSelect,
                           const std::string& accessibleName) {
  auto* overlay = Gtk::make_managed<Gtk::Overlay>();
  overlay->set_child(row);
  // The box's new state is dropped: onSelect must work out the toggle from the caller's own
  // selection.
  Gtk::CheckButton* check = widgets::CommonCheckBox(
      selected, [onSelect = std::move(onSelect)](bool) { onSelect(); }, accessibleName);
  check->set_halign(Gtk::Align::END);
  check->set_valign(Gtk::Align::CENTER);
  check->set_margin_end(16);
  overlay->add_overlay(*check);
  return overlay;
}

void ClearSelectionOnEscape(Gtk::Widget& page, std::function<bool()> selectionMode, std::function<void()> clear) {
  auto keys = Gtk::EventControllerKey::create();
  // Capture runs from the window down, so the page sees Escape before a focused child such as a
  // text field can use it.
  keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  keys->signal_key_pressed().connect(
      [selectionMode = std::move(selectionMode), clear = std::move(clear)](guint key, guint, Gdk::ModifierType) {
        // Returning false lets the key travel on, so Escape outside selection mode still reaches
        // other handlers.
        if (key != GDK_KEY_Escape || !selectionMode()) return false;
        clear();
        return true;
      },
      false);
  page.add_controller(keys);
}

}  // namespace zelk::app::settings_pages
