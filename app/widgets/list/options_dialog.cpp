/*
 * Moves a dialog's vertical adjustment to a row's translated position; without a scroller or a
 * common ancestor nothing changes.
 */
#include "app/widgets/list/options_dialog.h"

namespace zelk::app::widgets {

void ScrollRowToTop(CommonDialog& dialog, Gtk::Widget& row) {
  Gtk::ScrolledWindow* scroller = dialog.scroller();
  if (!scroller || !scroller->get_child()) return;
  double x = 0, y = 0;
  if (!row.translate_coordinates(*scroller->get_child(), 0, 0, x, y)) return;
  auto adjustment = scroller->get_vadjustment();
  // Upper 1000 and page 400 limit a y of 800 to 600.
  adjustment->set_value(std::min(y, adjustment->get_upper() - adjustment->get_page_size()));
}

}  // namespace zelk::app::widgets
