// Test support: a widget as drawn now, kept as a PNG for a developer to look at.
#pragma once

#include <gtk/gtk.h>
#include <gtkmm/widget.h>
#include <gtkmm/widgetpaintable.h>
#include <sys/stat.h>

#include <string>

#include "app/widgets/testing/shot_dir.h"

namespace zelk::app::testing {

// Saved as dir/name.png (the directory is made when missing).
inline void SaveShot(Gtk::Widget& widget, const std::string& dir, const std::string& name) {
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(GDK_PAINTABLE(Gtk::WidgetPaintable::create(widget)->gobj()), snapshot, widget.get_width(),
                         widget.get_height());
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  if (!node) return;
  graphene_rect_t area =
      GRAPHENE_RECT_INIT(0, 0, static_cast<float>(widget.get_width()), static_cast<float>(widget.get_height()));
  GdkTexture* texture =
      gsk_renderer_render_texture(gtk_native_get_renderer(gtk_widget_get_native(widget.gobj())), node, &area);
  gsk_render_node_unref(node);
  ::mkdir(dir.c_str(), 0755);
  gdk_texture_save_to_png(texture, (dir + "/" + name + ".png").c_str());
  g_object_unref(texture);
}

}  // namespace zelk::app::testing
