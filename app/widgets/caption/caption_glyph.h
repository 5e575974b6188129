// The glyphs of the caption buttons, drawn as strokes rather than taken from an icon theme, so
// that they look the same on every desktop. The shapes are plain data, so their geometry can
// be checked without drawing.
#pragma once

#include <cairo.h>

#include <optional>
#include <vector>

namespace zelk::app {

enum class CaptionGlyph { minimize, maximize, restore, close };

struct GlyphRect {
  double left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const GlyphRect&) const = default;
};

// One stroke, 1 logical pixel wide: a line from (left, top) to (right, bottom), or the outline
// of a square with rounded corners.
struct GlyphStroke {
  bool square = false;
  GlyphRect at;
  bool roundCaps = false;
  // Where the stroke is left out (the front square of restore hides the back one).
  std::optional<GlyphRect> outsideOf;
  bool operator==(const GlyphStroke&) const = default;
};

inline constexpr double kCaptionGlyphSize = 10;
inline constexpr double kCaptionGlyphCornerRadius = 1;

std::vector<GlyphStroke> CaptionGlyphStrokes(CaptionGlyph glyph, double size = kCaptionGlyphSize);
void PaintCaptionGlyph(cairo_t* cr, CaptionGlyph glyph, double size = kCaptionGlyphSize);
// The pin of the keep-above button, filled while the window is pinned, in a size x size box.
void PaintPin(cairo_t* cr, bool filled, double size);

}  // namespace zelk::app
