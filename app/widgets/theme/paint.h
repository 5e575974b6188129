// Painting the kit's shapes into a widget's snapshot.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "app/widgets/theme/input_border.h"

namespace zelk::app::widgets {

void SetSource(cairo_t* cr, const Color& c);
// Fills (and, with a side, strokes inside) a rounded superellipse.
void PaintSquircle(GtkSnapshot* snapshot, const Rect& rect, const BorderRadius& radius, const Color& fill,
                   std::optional<BorderSide> side = std::nullopt);
// "rgba(r,g,b,a)" for style sheets.
std::string CssColor(const Color& c);

}  // namespace zelk::app::widgets
