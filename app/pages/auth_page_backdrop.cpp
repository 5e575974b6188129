#include "app/pages/auth_page_backdrop.h"

#include <gtkmm/snapshot.h>

namespace zelk::app::pages {
namespace {

GdkRGBA Rgba(const colour::Color& c) {
  return {static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b), static_cast<float>(c.a)};
}

}  // namespace

AuthPageBackdrop::AuthPageBackdrop() : Glib::ObjectBase("AuthPageBackdrop") {
  set_hexpand(true);
  set_vexpand(true);
}

void AuthPageBackdrop::setColors(colour::Color page, colour::Color band) {
  page_ = page;
  band_ = band;
  queue_draw();
}

void AuthPageBackdrop::size_allocate_vfunc(int width, int height, int baseline) {
  Gtk::Widget::size_allocate_vfunc(width, height, baseline);
  if (width == width_) return;
  width_ = width;
  if (width_changed_) width_changed_(width);
}

void AuthPageBackdrop::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  const float w = static_cast<float>(get_width()), h = static_cast<float>(get_height());
  GtkSnapshot* s = snapshot->gobj();
  const GdkRGBA page = Rgba(page_), band = Rgba(band_);
  graphene_rect_t all = GRAPHENE_RECT_INIT(0, 0, w, h);
  gtk_snapshot_append_color(s, &page, &all);
  graphene_rect_t top = GRAPHENE_RECT_INIT(0, 0, w, static_cast<float>(h * kBandShare));
  gtk_snapshot_append_color(s, &band, &top);
}

}  // namespace zelk::app::pages
