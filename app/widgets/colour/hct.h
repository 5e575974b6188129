// HCT: hue and chroma of the CAM16 appearance model with the L* tone of CIELAB, under the
// standard viewing conditions (D65, 200/pi * Y(50) cd/m2, a mid-grey background, average
// surround). A colour of any hue, chroma and tone is solved to the nearest sRGB colour of that
// hue and tone, with as much of the chroma as sRGB holds.
#pragma once

#include <cstdint>

namespace zelk::app::colour {

using Argb = uint32_t;

struct Cam16 {
  double hue = 0;
  double chroma = 0;
  double j = 0;  // lightness
  static Cam16 FromArgb(Argb argb);
};

// L* of an sRGB colour, and the grey of a given L*.
double LstarFromArgb(Argb argb);
double YFromLstar(double lstar);
double LstarFromY(double y);
Argb ArgbFromLstar(double lstar);

// The sRGB colour with this hue and tone and the chroma nearest to the asked one.
Argb SolveHct(double hue, double chroma, double tone);

class Hct {
 public:
  static Hct From(double hue, double chroma, double tone) { return Hct(SolveHct(hue, chroma, tone)); }
  static Hct FromArgb(Argb argb) { return Hct(argb); }

  double hue() const { return hue_; }
  double chroma() const { return chroma_; }
  double tone() const { return tone_; }
  Argb argb() const { return argb_; }

 private:
  explicit Hct(Argb argb);
  Argb argb_;
  double hue_;
  double chroma_;
  double tone_;
};

double SanitizeDegrees(double degrees);

}  // namespace zelk::app::colour
