// Test support of the pages: a widget as drawn now, read back as pixels and kept as a PNG under
// the build directory's shots/ for a developer to look at, and the texts it shows.
#pragma once

#include <gtkmm/widget.h>
#include <gtkmm/widgetpaintable.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "app/widgets/testing/shot_testing.h"

namespace zelk::app::pages::testing {

// 8-bit B, G, R, A rows.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> bytes;
  std::array<int, 3> rgb(int x, int y) const {
    const uint8_t* p = &bytes[(static_cast<size_t>(y) * width + x) * 4];
    return {p[2], p[1], p[0]};
  }
};

// Kept as shots/<name>.png.
inline Picture Draw(Gtk::Widget& widget, const std::string& name) {
  Picture pic{widget.get_width(), widget.get_height(), {}};
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(GDK_PAINTABLE(Gtk::WidgetPaintable::create(widget)->gobj()), snapshot, pic.width, pic.height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  graphene_rect_t area = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(pic.width), static_cast<float>(pic.height));
  GdkTexture* texture =
      gsk_renderer_render_texture(gtk_native_get_renderer(gtk_widget_get_native(widget.gobj())), node, &area);
  gsk_render_node_unref(node);
  pic.bytes.resize(static_cast<size_t>(pic.width) * pic.height * 4);
  gdk_texture_download(texture, pic.bytes.data(), static_cast<size_t>(pic.width) * 4);
  ::mkdir(::zelk::app::testing::ShotDir().c_str(), 0755);
  gdk_texture_save_to_png(texture, (::zelk::app::testing::ShotDir() + "/" + name + ".png").c_str());
  g_object_unref(texture);
  return pic;
}

// Every label that shows text now, the entries' placeholders among them.
inline void ShownLabels(GtkWidget* widget, std::vector<GtkLabel*>& out) {
  if (!gtk_widget_get_mapped(widget)) return;
  if (GTK_IS_LABEL(widget) && *gtk_label_get_text(GTK_LABEL(widget))) out.push_back(GTK_LABEL(widget));
  for (GtkWidget* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c)) ShownLabels(c, out);
}

inline std::vector<std::string> ShownTexts(Gtk::Widget& widget) {
  std::vector<GtkLabel*> labels;
  ShownLabels(GTK_WIDGET(widget.gobj()), labels);
  std::vector<std::string> texts;
  for (GtkLabel* label : labels) texts.push_back(gtk_label_get_text(label));
  return texts;
}

// The texts shown in `widget` that have a glyph no installed font draws (drawn as a box).
inline std::vector<std::string> TextsWithMissingGlyphs(Gtk::Widget& widget) {
  std::vector<GtkLabel*> labels;
  ShownLabels(GTK_WIDGET(widget.gobj()), labels);
  std::vector<std::string> out;
  for (GtkLabel* label : labels)
    if (pango_layout_get_unknown_glyphs_count(gtk_label_get_layout(label)) > 0)
      out.push_back(gtk_label_get_text(label));
  return out;
}

// Whether one of the texts is exactly this one.
inline bool Shows(const std::vector<std::string>& texts, const std::string& text) {
  return std::ranges::find(texts, text) != texts.end();
}

}  // namespace zelk::app::pages::testing
