/*
 * Draws filled and optionally outlined rounded shapes through a Cairo context taken from the
 * snapshot, and writes colours as CSS text.
 */
#include "app/widgets/theme/paint.h"

#include <cmath>
#include <cstdio>

namespace zelk::app::widgets {

void SetSource(cairo_t* cr, const Color& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

void PaintSquircle(GtkSnapshot* snapshot, const Rect& rect, const BorderRadius& radius, const Color& fill,
                   std::optional<BorderSide> side) {
  if (rect.width <= 0 || rect.height <= 0) return;
  graphene_rect_t bounds = GRAPHENE_RECT_INIT(static_cast<float>(rect.x), static_cast<float>(rect.y),
                                              static_cast<float>(rect.width), static_cast<float>(rect.height));
  cairo_t* cr = gtk_snapshot_append_cairo(snapshot, &bounds);
  AppendSquircle(cr, rect, radius);
  SetSource(cr, fill);
  cairo_fill(cr);
  // Filling consumed the path, so the outline is added again, moved in by half the line width to
  // keep the stroke within the shape.
  if (side && side->width > 0 && side->color.a > 0) {
    AppendSquircle(cr, rect.deflate(side->width / 2), radius);
    SetSource(cr, side->color);
    cairo_set_line_width(cr, side->width);
    cairo_stroke(cr);
  }
  cairo_destroy(cr);
}

std::string CssColor(const Color& c) {
  char text[64];
  // Channels are rounded to whole bytes and alpha keeps three decimals: (1, 0.5, 0, 1) becomes
  // "rgba(255,128,0,1.000)".
  std::snprintf(text, sizeof text, "rgba(%ld,%ld,%ld,%.3f)", std::lround(c.r * 255), std::lround(c.g * 255),
                std::lround(c.b * 255), c.a);
  return text;
}

}  // namespace zelk::app::widgets
