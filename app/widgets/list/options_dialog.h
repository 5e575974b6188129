// The single-choice dialog: a radio row per option, the current one selected and scrolled to
// the top of the list; choosing a row closes the dialog with its option, dismissing it gives
// none. And the settings row that shows a value and opens that dialog to change it.
#pragma once

#include <glibmm/main.h>
#include <gtkmm/adjustment.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/widgets/context/context.h"
#include "app/widgets/list/list_item.h"
#include "app/widgets/modal/common_dialog.h"
#include "app/widgets/modal/modal_host.h"

namespace zelk::app::widgets {

template <class T>
struct OptionsDialogRequest {
  std::string title;
  std::vector<T> options;
  std::optional<T> value;
  std::function<std::string(const T&)> textBuilder;
};

// Scrolls the dialog's list so that `row` stands at its top, as far as the list scrolls.
void ScrollRowToTop(CommonDialog& dialog, Gtk::Widget& row);

template <class T>
CommonDialog* BuildOptionsDialog(const OptionsDialogRequest<T>& request, std::function<void(std::optional<T>)> close) {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  Gtk::Widget* selected = nullptr;
  for (const T& option : request.options) {
    const bool isValue = request.value && *request.value == option;
    ListTileOptions tile;
    tile.title = request.textBuilder(option);
    ListItem* row = ListItem::radio(tile, isValue, [close, option] { close(option); });
    if (isValue) selected = row;
    column->append(*row);
  }
  auto* dialog =
      Gtk::make_managed<CommonDialog>(request.title, *column, std::vector<Gtk::Widget*>{}, Insets{8, 16, 8, 16});
  if (selected) {
    // The current option has the focus and stands at the top of the list.
    dialog->signal_map().connect([dialog, selected] {
      selected->grab_focus();
      Glib::signal_idle().connect_once(
          sigc::track_obj([dialog, selected] { ScrollRowToTop(*dialog, *selected); }, *dialog, *selected));
    });
  }
  return dialog;
}

template <class T>
ui::Future<std::optional<T>> ShowOptionsDialog(ModalHost& host, OptionsDialogRequest<T> request) {
  return ShowModal<T>(host, LayerOptions{},
                      [request = std::move(request)](std::function<void(std::optional<T>)> close) {
                        return static_cast<Gtk::Widget*>(BuildOptionsDialog<T>(request, std::move(close)));
                      });
}

// ListItem.options: a row whose subtitle is the current value's text; a tap opens the dialog
// and hands its answer to onChanged (none when dismissed). The owner stores the value and
// shows it with setValue.
template <class T>
class OptionsRow : public ListItem {
 public:
  OptionsRow(ListTileOptions tile, OptionsDialogRequest<T> request, std::function<void(std::optional<T>)> onChanged)
      : ListItem(WithSubtitle(std::move(tile), request), Insets{16, 0, 16, 0}),
        request_(std::move(request)),
        on_changed_(std::move(onChanged)) {
    signal_clicked().connect([this] {
      ModalHost* host = ModalHost::Of(*this);
      if (!host) return;
      answer_ = ShowOptionsDialog<T>(*host, request_);
      pending_ = answer_.OnComplete([this] {
        if (on_changed_) on_changed_(answer_.Value());
      });
    });
  }
  void setValue(std::optional<T> value) {
    request_.value = std::move(value);
    const std::string text = request_.value ? request_.textBuilder(*request_.value) : "";
    tile().setSubtitle(text);
    SetAccessibleName(*this, tile().title().get_text() + ", " + text);
  }

 private:
  static ListTileOptions WithSubtitle(ListTileOptions tile, const OptionsDialogRequest<T>& request) {
    if (request.value) tile.subtitle = request.textBuilder(*request.value);
    return tile;
  }
  OptionsDialogRequest<T> request_;
  std::function<void(std::optional<T>)> on_changed_;
  ui::Future<std::optional<T>> answer_;
  ui::Registration pending_;
};

}  // namespace zelk::app::widgets
