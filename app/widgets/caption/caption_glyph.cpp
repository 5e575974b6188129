/*
 * Draws the window caption's symbols with cairo. The geometry of the caption glyphs is computed
 * apart from the painting, as a list of strokes in the order they are to be drawn, so it can be
 * examined without a surface. The pin does not use that list and is drawn directly.
 */
#include "app/widgets/caption/caption_glyph.h"

#include <cmath>

namespace zelk::app {
namespace {

// Four quarter arcs, clockwise from the top right corner. Cairo joins each arc to the end of the
// one before with a straight line, which makes the sides; the new sub-path keeps a line from an
// earlier point out.
void RoundedSquarePath(cairo_t* cr, const GlyphRect& r, double radius) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.right - radius, r.top + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, r.right - radius, r.bottom - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, r.left + radius, r.bottom - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, r.left + radius, r.top + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

}  // namespace

std::vector<GlyphStroke> CaptionGlyphStrokes(CaptionGlyph glyph, double size) {
  // Strokes centred half a pixel in, so that 1-pixel lines fall on whole pixels.
  const GlyphRect box{0.5, 0.5, size - 0.5, size - 0.5};
  switch (glyph) {
    case CaptionGlyph::minimize: {
      // For size 10 this gives 5.5, so the 1-pixel line fills the row from 5 to 6.
      const double y = std::floor(size / 2) + 0.5;
      return {{.at = {box.left, y, box.right, y}}};
    }
    case CaptionGlyph::maximize:
      return {{.square = true, .at = box}};
    case CaptionGlyph::restore: {
      // For size 10 the front square spans 0.5 to 7.5 across and 2.5 to 9.5 down, the back one 2.5
      // to 9.5 across and 0.5 to 7.5 down.
      const GlyphRect front{box.left, box.top + 2, box.right - 2, box.bottom};
      const GlyphRect back{front.left + 2, front.top - 2, front.right + 2, front.bottom - 2};
      return {{.square = true, .at = back, .outsideOf = front}, {.square = true, .at = front}};
    }
    case CaptionGlyph::close:
      return {{.at = {box.left, box.top, box.right, box.bottom}, .roundCaps = true},
              {.at = {box.right, box.top, box.left, box.bottom}, .roundCaps = true}};
  }
  return {};
}

void PaintCaptionGlyph(cairo_t* cr, CaptionGlyph glyph, double size) {
  cairo_set_line_width(cr, 1);
  for (const auto& s : CaptionGlyphStrokes(glyph, size)) {
    // A clip can only shrink until the state is restored, so without this pair the back square's
    // clip would also cut the front square.
    cairo_save(cr);
    if (s.outsideOf) {
      const GlyphRect& o = *s.outsideOf;
      // Under the even-odd rule a point inside both rectangles counts as outside. The clip is thus
      // the glyph's area less the front square, and the back square's lines do not show through
      // it.
      cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
      cairo_rectangle(cr, 0, 0, size, size);
      cairo_rectangle(cr, o.left, o.top, o.right - o.left, o.bottom - o.top);
      cairo_clip(cr);
    }
    cairo_set_line_cap(cr, s.roundCaps ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
    if (s.square) {
      RoundedSquarePath(cr, s.at, kCaptionGlyphCornerRadius);
    } else {
      cairo_move_to(cr, s.at.left, s.at.top);
      cairo_line_to(cr, s.at.right, s.at.bottom);
    }
    cairo_stroke(cr);
    cairo_restore(cr);
  }
}

void PaintPin(cairo_t* cr, bool filled, double size) {
  // A push pin on a 16-unit grid: head, tapering body, needle.
  cairo_save(cr);
  // The line width scales too: 1.25 pixels at size 16, 2.5 at size 32.
  cairo_scale(cr, size / 16, size / 16);
  cairo_set_line_width(cr, 1.25);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_move_to(cr, 5, 2);
  cairo_line_to(cr, 11, 2);
  cairo_line_to(cr, 10, 3.5);
  cairo_line_to(cr, 10, 7);
  cairo_line_to(cr, 12, 9.5);
  cairo_line_to(cr, 4, 9.5);
  cairo_line_to(cr, 6, 7);
  cairo_line_to(cr, 6, 3.5);
  cairo_close_path(cr);
  // Filling keeps the path, so the outline is stroked in both states and the pin has the same
  // extent.
  if (filled) cairo_fill_preserve(cr);
  cairo_stroke(cr);
  cairo_move_to(cr, 8, 9.5);
  cairo_line_to(cr, 8, 14);
  cairo_stroke(cr);
  cairo_restore(cr);
}

}  // namespace zelk::app
