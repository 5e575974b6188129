// A hue and chroma at every tone 0..100.
#pragma once

#include "app/widgets/colour/hct.h"

namespace zelk::app::colour {

class TonalPalette {
 public:
  TonalPalette(double hue, double chroma) : hue_(SanitizeDegrees(hue)), chroma_(chroma) {}
  Argb tone(double t) const { return SolveHct(hue_, chroma_, t); }
  double hue() const { return hue_; }
  double chroma() const { return chroma_; }

 private:
  double hue_;
  double chroma_;
};

}  // namespace zelk::app::colour
