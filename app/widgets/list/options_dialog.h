// The single-choice dialog: a radio row per option, the current one selected and scrolled to
// the top of the list; choosing a row closes the dialog with its option, dismissing it gives
// none. And the settings row that shows a value and opens that dialog to change it.
#pragma once

#include <gtkmm/adjustment.h>
#include <glibmm/main.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/widgets/list/list_item.h"
#include "app/widgets/modal/common_dialog.h"
#include "app/widgets/modal/modal_host.h"

namespace zelk::app::widgets {

template <class T>
struct OptionsDialogSpec {
  std::string title;
  std::vector<T> options;
  std::optional<T> value;
  std::function<std::string(const T&)> textBuilder;
};

// Scrolls the dialog's list so that `row` stands at its top, as far as the list scrolls.
void ScrollRowToTop(CommonDialog& dialog, Gtk::Widget& row);

template <class T>
CommonDialog* BuildOptionsDialog(const OptionsDialogSpec<T>& spec, std::function<void(std::optional<T>)> close) {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  Gtk::CheckButton* group = nullptr;
  Gtk::Widget* selected = nullptr;
  for (const T& option : spec.options) {
    const bool isValue = spec.value && *spec.value == option;
    ListTileOptions tile;
    tile.title = spec.textBuilder(option);
    ListItem* row = ListItem::radio(tile, isValue, group, [close, option] { close(option); });
    if (!group) group = row->radioButton();
    if (isValue) selected = row;
    column->append(*row);
  }
  auto* dialog = Gtk::make_managed<CommonDialog>(spec.title, *column, std::vector<Gtk::Widget*>{}, Insets{8, 16, 8, 16});
  if (selected) {
    dialog->signal_map().connect([dialog, selected] {
      Glib::signal_idle().connect_once(sigc::track_obj([dialog, selected] { ScrollRowToTop(*dialog, *selected); }, *dialog, *selected));
    });
  }
  return dialog;
}

template <class T>
ui::Future<std::optional<T>> ShowOptionsDialog(ModalHost& host, OptionsDialogSpec<T> spec) {
  return ShowModal<T>(host, LayerOptions{}, [spec = std::move(spec)](std::function<void(std::optional<T>)> close) {
    return static_cast<Gtk::Widget*>(BuildOptionsDialog<T>(spec, std::move(close)));
  });
}

// ListItem.options: the row's subtitle is the current value's text; a tap opens the dialog and
// hands its answer to onChanged (none when dismissed).
template <class T>
ListItem* OptionsListItem(ListTileOptions tile, OptionsDialogSpec<T> spec, std::function<void(std::optional<T>)> onChanged) {
  if (spec.value) tile.subtitle = spec.textBuilder(*spec.value);
  ListItem* row = ListItem::plain(std::move(tile));
  auto pending = std::make_shared<ui::Registration>();
  auto state = std::make_shared<OptionsDialogSpec<T>>(std::move(spec));
  row->signal_clicked().connect([row, pending, state, onChanged] {
    ModalHost* host = ModalHost::Of(*row);
    if (!host) return;
    auto answer = ShowOptionsDialog<T>(*host, *state);
    *pending = answer.OnComplete([answer, onChanged] { onChanged(answer.Value()); });
  });
  return row;
}

}  // namespace zelk::app::widgets
