/*
 * Keeps a GTK drawing area whose draw callback sets the widget's current text colour as the cairo
 * source and then calls the subclass's Paint. The setters of the subclasses store a changed value
 * and queue a redraw.
 */
#include "app/widgets/caption/caption_icon.h"

namespace zelk::app {

PaintedIcon::PaintedIcon(int size) : area_(gtk_drawing_area_new()) {
  g_object_ref_sink(area_);
  gtk_drawing_area_set_content_width(GTK_DRAWING_AREA(area_), size);
  gtk_drawing_area_set_content_height(GTK_DRAWING_AREA(area_), size);
  gtk_widget_set_halign(area_, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(area_, GTK_ALIGN_CENTER);
  gtk_widget_set_can_target(area_, FALSE);
  gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(area_), Draw, this, nullptr);
}

PaintedIcon::~PaintedIcon() {
  // The area can outlive this object inside a parent widget, so the callback that carries this
  // goes before the reference.
  gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(area_), nullptr, nullptr, nullptr);
  g_object_unref(area_);
}

void PaintedIcon::Draw(GtkDrawingArea* area, cairo_t* cr, int, int, gpointer data) {
  GdkRGBA colour;
  gtk_style_context_get_color(gtk_widget_get_style_context(GTK_WIDGET(area)), &colour);
  gdk_cairo_set_source_rgba(cr, &colour);
  static_cast<PaintedIcon*>(data)->Paint(cr);
}

void CaptionIcon::setGlyph(CaptionGlyph glyph) {
  if (glyph == glyph_) return;
  glyph_ = glyph;
  Repaint();
}

void PinIcon::setFilled(bool filled) {
  if (filled == filled_) return;
  filled_ = filled;
  Repaint();
}

}  // namespace zelk::app
