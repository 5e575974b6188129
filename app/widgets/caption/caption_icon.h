// CaptionIcon: one caption glyph in a 10 x 10 box, in the colour of the surrounding text
// (the button's, which the close button turns to the on-error colour); PinIcon: the pin of
// the keep-above button. Each draws again only when what it shows or that colour changes.
#pragma once

#include <gtk/gtk.h>

#include "app/widgets/caption/caption_glyph.h"

namespace zelk::app {

// A drawing area of a fixed size, painted in the text colour of its place; a style change
// that alters that colour redraws it by itself.
class PaintedIcon {
 public:
  PaintedIcon(const PaintedIcon&) = delete;
  PaintedIcon& operator=(const PaintedIcon&) = delete;
  GtkWidget* widget() const { return area_; }

 protected:
  explicit PaintedIcon(int size);
  virtual ~PaintedIcon();
  virtual void Paint(cairo_t* cr) = 0;
  void Repaint() { gtk_widget_queue_draw(area_); }

 private:
  static void Draw(GtkDrawingArea*, cairo_t* cr, int width, int height, gpointer self);

  GtkWidget* area_;
};

class CaptionIcon : public PaintedIcon {
 public:
  explicit CaptionIcon(CaptionGlyph glyph) : PaintedIcon(static_cast<int>(kCaptionGlyphSize)), glyph_(glyph) {}
  CaptionGlyph glyph() const { return glyph_; }
  void setGlyph(CaptionGlyph glyph);

 private:
  void Paint(cairo_t* cr) override { PaintCaptionGlyph(cr, glyph_); }
  CaptionGlyph glyph_;
};

class PinIcon : public PaintedIcon {
 public:
  static constexpr int kSize = 16;
  PinIcon() : PaintedIcon(kSize) {}
  bool filled() const { return filled_; }
  void setFilled(bool filled);

 private:
  void Paint(cairo_t* cr) override { PaintPin(cr, filled_, kSize); }
  bool filled_ = false;
};

}  // namespace zelk::app
