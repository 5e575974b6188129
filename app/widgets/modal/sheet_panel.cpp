/*
 * Paints a sheet's surface beneath its children and, for a bottom sheet, keeps room at the top for
 * the handle.
 */
#include "app/widgets/modal/sheet_panel.h"

#include <gtkmm/snapshot.h>

#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::widgets {

SheetPanel::SheetPanel(bool bottomSheet) : Gtk::Box(Gtk::Orientation::VERTICAL, 0), bottom_(bottomSheet) {
  if (bottom_) {
    auto* handle = Gtk::make_managed<Gtk::Box>();
    // Takes 6 + 4 + 6 = 16 of height, so later children start below the handle that snapshot_vfunc
    // paints with these same numbers.
    handle->set_size_request(28, 4);
    handle->set_halign(Gtk::Align::CENTER);
    handle->set_margin_top(6);
    handle->set_margin_bottom(6);
    handle->add_css_class("drag-handle");
    append(*handle);
  } else {
    // The modal layer gives an expanding side sheet its whole height, otherwise at most the
    // natural one.
    set_vexpand(true);
  }
}

void SheetPanel::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  const ColorScheme& s = Scheme();
  const Rect rect{0, 0, static_cast<double>(get_width()), static_cast<double>(get_height())};
  if (bottom_) {
    PaintSquircle(snapshot->gobj(), rect, AppRadius::top(), s.surfaceContainerLow);
    PaintSquircle(snapshot->gobj(), {(rect.width - 28) / 2, 6, 28, 4}, AppRadius::all(2), s.onSurfaceVariant);
  } else {
    PaintSquircle(snapshot->gobj(), rect, AppRadius::all(0), s.surface);
  }
  // Children come last, or the surface would cover them.
  Gtk::Box::snapshot_vfunc(snapshot);
}

}  // namespace zelk::app::widgets
