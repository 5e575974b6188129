/*
 * Measures sRGB colours as hue, chroma and tone, and solves the way back. Cam16::FromArgb
 * linearises the components, goes through XYZ to adapted cone responses and reads hue and chroma
 * from them; the tone comes from the luminance Y alone. SolveHct first tries FindResultByJ for the
 * exact colour and, when that returns 0, walks the edge of the RGB cube at the same luminance with
 * BisectToLimit. Linear components and Y run 0..100 throughout, and hues are degrees in the public
 * functions but radians in the solver. The CAM16 steps share the one set of constants from
 * Standard().
 */
#include "app/widgets/colour/hct.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace zelk::app::colour {
namespace {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

constexpr double kPi = std::numbers::pi;
// The two constants make the cube root and the straight line of LabF meet: at t = 216/24389 both
// give 6/29. LabInvF relies on the same threshold, so change them only together.
constexpr double kLabE = 216.0 / 24389.0;
constexpr double kLabKappa = 24389.0 / 27.0;
constexpr Vec3 kWhitePointD65 = {95.047, 100.0, 108.883};

constexpr Mat3 kSrgbToXyz = {
    {{0.41233895, 0.35762064, 0.18051042}, {0.2126, 0.7152, 0.0722}, {0.01932141, 0.11916382, 0.95034478}}};
constexpr Mat3 kXyzToCam16Rgb = {
    {{0.401288, 0.650173, -0.051461}, {-0.250268, 1.204414, 0.045854}, {-0.002079, 0.048952, 0.953127}}};
// Linear RGB (0..100) to the viewing conditions' discounted, scaled cone responses, and back.
constexpr Mat3 kScaledDiscountFromLinrgb = {{{0.001200833568784504, 0.002389694492170889, 0.0002795742885861124},
                                             {0.0005891086651375999, 0.0029785502573438758, 0.0003270666104008398},
                                             {0.00010146692491640572, 0.0005364214359186694, 0.0032979401770712076}}};
constexpr Mat3 kLinrgbFromScaledDiscount = {{{1373.2198709594231, -1100.4251190754821, -7.278681089101213},
                                             {-271.815969077903, 559.6580465940733, -32.46047482791194},
                                             {1.9622899599665666, -57.173814538844006, 308.7233197812385}}};
constexpr Vec3 kYFromLinrgb = {0.2126, 0.7152, 0.0722};

Vec3 Mul(const Mat3& m, const Vec3& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}
double Signum(double x) { return x < 0 ? -1.0 : (x == 0 ? 0.0 : 1.0); }
double Lerp(double a, double b, double t) { return (1.0 - t) * a + t * b; }

double Linearized(int component) {
  double normalized = component / 255.0;
  return (normalized <= 0.040449936 ? normalized / 12.92 : std::pow((normalized + 0.055) / 1.055, 2.4)) * 100.0;
}
// The sRGB value of a linear component, unrounded, on the 0..255 scale.
double TrueDelinearized(double component) {
  double normalized = component / 100.0;
  double d = normalized <= 0.0031308 ? normalized * 12.92 : 1.055 * std::pow(normalized, 1.0 / 2.4) - 0.055;
  return d * 255.0;
}
int Delinearized(double component) {
  return std::clamp(static_cast<int>(std::round(TrueDelinearized(component))), 0, 255);
}
Argb ArgbFromRgb(int r, int g, int b) {
  return 0xFF000000u | (static_cast<Argb>(r) << 16) | (static_cast<Argb>(g) << 8) | static_cast<Argb>(b);
}
Argb ArgbFromLinrgb(const Vec3& l) { return ArgbFromRgb(Delinearized(l[0]), Delinearized(l[1]), Delinearized(l[2])); }
Vec3 XyzFromArgb(Argb argb) {
  return Mul(kSrgbToXyz, {Linearized((argb >> 16) & 0xFF), Linearized((argb >> 8) & 0xFF), Linearized(argb & 0xFF)});
}
double LabF(double t) { return t > kLabE ? std::cbrt(t) : (kLabKappa * t + 16.0) / 116.0; }
double LabInvF(double ft) {
  double ft3 = ft * ft * ft;
  return ft3 > kLabE ? ft3 : (116.0 * ft - 16.0) / kLabKappa;
}

// MakeStandard fills this by position, so the order of the fields must match its return statement.
struct ViewingConditions {
  double n, aw, nbb, ncb, c, nc, fl, fLRoot, z;
  Vec3 rgbD;
};

ViewingConditions MakeStandard() {
  const double adaptingLuminance = 200.0 / kPi * YFromLstar(50.0) / 100.0;
  const double backgroundLstar = 50.0;
  const double surround = 2.0;
  Vec3 w = Mul(kXyzToCam16Rgb, kWhitePointD65);
  // The surround of 2 gives f = 1, which picks the first branch below and c = 0.69. f is also
  // returned as nc.
  double f = 0.8 + surround / 10.0;
  double c = f >= 0.9 ? Lerp(0.59, 0.69, (f - 0.9) * 10.0) : Lerp(0.525, 0.59, (f - 0.8) * 10.0);
  double d = std::clamp(f * (1.0 - (1.0 / 3.6) * std::exp((-adaptingLuminance - 42.0) / 92.0)), 0.0, 1.0);
  // At d = 1 each factor would scale the white point's response to 100, and at d = 0 it would be
  // 1, no adaptation at all.
  Vec3 rgbD = {d * (100.0 / w[0]) + 1.0 - d, d * (100.0 / w[1]) + 1.0 - d, d * (100.0 / w[2]) + 1.0 - d};
  double k = 1.0 / (5.0 * adaptingLuminance + 1.0);
  double k4 = k * k * k * k;
  double k4F = 1.0 - k4;
  double fl = k4 * adaptingLuminance + 0.1 * k4F * k4F * std::cbrt(5.0 * adaptingLuminance);
  double n = YFromLstar(backgroundLstar) / kWhitePointD65[1];
  double z = 1.48 + std::sqrt(n);
  double nbb = 0.725 / std::pow(n, 0.2);
  Vec3 rgbA;
  for (int i = 0; i < 3; ++i) {
    double factor = std::pow(fl * rgbD[i] * w[i] / 100.0, 0.42);
    rgbA[i] = 400.0 * factor / (factor + 27.13);
  }
  double aw = (2.0 * rgbA[0] + rgbA[1] + 0.05 * rgbA[2]) * nbb;
  return {n, aw, nbb, nbb, c, f, fl, std::pow(fl, 0.25), z, rgbD};
}

// Built on the first call and then shared, so the powers and roots are not computed again for each
// colour.
const ViewingConditions& Standard() {
  static const ViewingConditions vc = MakeStandard();
  return vc;
}

// The power is taken of the magnitude and the sign put back, since a fractional power of a
// negative number is NaN. The magnitude of the result stays below 400.
double ChromaticAdaptation(double component) {
  double af = std::pow(std::abs(component), 0.42);
  return Signum(component) * 400.0 * af / (af + 27.13);
}
double InverseChromaticAdaptation(double adapted) {
  double abs = std::abs(adapted);
  // Inverts x / (x + 27.13) * 400. Magnitudes above 400 have no inverse and would make the base
  // negative, so it is held at 0.
  double base = std::max(0.0, 27.13 * abs / (400.0 - abs));
  return Signum(adapted) * std::pow(base, 1.0 / 0.42);
}
// The four added turns keep fmod's argument positive for the differences of two atan2 angles,
// which lie within one turn either way.
double SanitizeRadians(double angle) { return std::fmod(angle + kPi * 8.0, kPi * 2.0); }
// True when turning up from `a` meets `b` before `c`, across the zero angle too. In degrees, 350,
// 10, 30 compares 20 < 40 and holds. When `c` equals `a` the right side is 0 and it is never true.
bool AreInCyclicOrder(double a, double b, double c) { return SanitizeRadians(b - a) < SanitizeRadians(c - a); }

// The CAM16 hue angle (radians) of a linear RGB colour.
double HueOf(const Vec3& linrgb) {
  Vec3 sd = Mul(kScaledDiscountFromLinrgb, linrgb);
  double rA = ChromaticAdaptation(sd[0]), gA = ChromaticAdaptation(sd[1]), bA = ChromaticAdaptation(sd[2]);
  double a = (11.0 * rA + -12.0 * gA + bA) / 11.0;
  double b = (rA + gA - 2.0 * bA) / 9.0;
  return std::atan2(b, a);
}

bool IsBounded(double x) { return 0.0 <= x && x <= 100.0; }

// The n-th of the (up to 12) points where the plane of luminance y cuts an edge of the RGB cube.
Vec3 NthVertex(double y, int n) {
  const auto [kR, kG, kB] = kYFromLinrgb;
  // The two low bits of `n` choose 0 or 100 for the two fixed components, and the group of four
  // chooses which component is solved from y: red for 0..3, green for 4..7, blue for 8..11. For y
  // = 50, n = 4 fixes red and blue at 0 and gives green 50 / 0.7152 = 69.9, a real point; n = 0
  // needs red 235 and returns the -1 marker.
  double coordA = n % 4 <= 1 ? 0.0 : 100.0;
  double coordB = n % 2 == 0 ? 0.0 : 100.0;
  if (n < 4) {
    double r = (y - coordA * kG - coordB * kB) / kR;
    return IsBounded(r) ? Vec3{r, coordA, coordB} : Vec3{-1, -1, -1};
  }
  if (n < 8) {
    double g = (y - coordB * kR - coordA * kB) / kG;
    return IsBounded(g) ? Vec3{coordB, g, coordA} : Vec3{-1, -1, -1};
  }
  double b = (y - coordA * kR - coordB * kG) / kB;
  return IsBounded(b) ? Vec3{coordA, coordB, b} : Vec3{-1, -1, -1};
}

// Finds two corners of the luminance slice whose hues enclose the target. Each further corner that
// lies between the current ends replaces one of them, on the side that keeps the target between
// left and right.
std::array<Vec3, 2> BisectToSegment(double y, double targetHue) {
  Vec3 left = {-1, -1, -1}, right = left;
  double leftHue = 0, rightHue = 0;
  bool initialized = false, uncut = true;
  for (int n = 0; n < 12; ++n) {
    Vec3 mid = NthVertex(y, n);
    if (mid[0] < 0) continue;
    double midHue = HueOf(mid);
    if (!initialized) {
      left = right = mid;
      leftHue = rightHue = midHue;
      initialized = true;
      continue;
    }
    // After the first corner both ends have the same hue, and no hue counts as lying between them;
    // `uncut` lets the second corner through so that the range can open.
    if (uncut || AreInCyclicOrder(leftHue, midHue, rightHue)) {
      uncut = false;
      if (AreInCyclicOrder(leftHue, targetHue, midHue)) {
        right = mid;
        rightHue = midHue;
      } else {
        left = mid;
        leftHue = midHue;
      }
    }
  }
  return {left, right};
}

Vec3 Midpoint(const Vec3& a, const Vec3& b) { return {(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2}; }
int CriticalPlaneBelow(double x) { return static_cast<int>(std::floor(x - 0.5)); }
int CriticalPlaneAbove(double x) { return static_cast<int>(std::ceil(x - 0.5)); }
// The linear value where the sRGB component changes from plane to plane + 1.
double CriticalPlane(int plane) {
  double normalized = (plane + 0.5) / 255.0;
  return (normalized <= 0.040449936 ? normalized / 12.92 : std::pow((normalized + 0.055) / 1.055, 2.4)) * 100.0;
}
// The point on the line from source to target where the given axis has this value. The two must
// differ on that axis, or the division is by zero; BisectToLimit skips equal axes for this reason.
Vec3 SetCoordinate(const Vec3& source, double coordinate, const Vec3& target, int axis) {
  double t = (coordinate - source[axis]) / (target[axis] - source[axis]);
  return {source[0] + (target[0] - source[0]) * t, source[1] + (target[1] - source[1]) * t,
          source[2] + (target[2] - source[2]) * t};
}

// Narrows the segment one axis at a time until its ends lie on neighbouring rounding planes, so
// that further halving could hardly change the 8-bit result. Moving along the segment keeps the
// luminance, because both ends lie in the same luminance plane.
Vec3 BisectToLimit(double y, double targetHue) {
  auto [left, right] = BisectToSegment(y, targetHue);
  double leftHue = HueOf(left);
  for (int axis = 0; axis < 3; ++axis) {
    if (left[axis] == right[axis]) continue;
    int lPlane, rPlane;
    // The planes are taken just outside the segment, so which end rounds down depends on the
    // direction of the axis.
    if (left[axis] < right[axis]) {
      lPlane = CriticalPlaneBelow(TrueDelinearized(left[axis]));
      rPlane = CriticalPlaneAbove(TrueDelinearized(right[axis]));
    } else {
      lPlane = CriticalPlaneAbove(TrueDelinearized(left[axis]));
      rPlane = CriticalPlaneBelow(TrueDelinearized(right[axis]));
    }
    // Eight halvings are enough for the whole range: a gap of 256 planes shrinks to 1.
    for (int i = 0; i < 8 && std::abs(rPlane - lPlane) > 1; ++i) {
      int mPlane = static_cast<int>(std::floor((lPlane + rPlane) / 2.0));
      Vec3 mid = SetCoordinate(left, CriticalPlane(mPlane), right, axis);
      double midHue = HueOf(mid);
      if (AreInCyclicOrder(leftHue, targetHue, midHue)) {
        right = mid;
        rPlane = mPlane;
      } else {
        left = mid;
        leftHue = midHue;
        lPlane = mPlane;
      }
    }
  }
  return Midpoint(left, right);
}

// Newton's method on J for the exact colour; 0 when it leaves the sRGB cube.
Argb FindResultByJ(double hueRadians, double chroma, double y) {
  const ViewingConditions& vc = Standard();
  // First guess from luminance alone: y = 100 starts at J = 110, y = 25 at 55. The rounds below
  // correct it.
  double j = std::sqrt(y) * 11.0;
  double tInnerCoeff = 1.0 / std::pow(1.64 - std::pow(0.29, vc.n), 0.73);
  double eHue = 0.25 * (std::cos(hueRadians + 2.0) + 3.8);
  double p1 = eHue * (50000.0 / 13.0) * vc.nc * vc.ncb;
  double hSin = std::sin(hueRadians), hCos = std::cos(hueRadians);
  for (int round = 0; round < 5; ++round) {
    double jNormalized = j / 100.0;
    // Without the zero test a J of 0 would divide by zero here.
    double alpha = chroma == 0.0 || j == 0.0 ? 0.0 : chroma / std::sqrt(jNormalized);
    double t = std::pow(alpha * tInnerCoeff, 1.0 / 0.9);
    // From here to `linrgb` the CAM16 formulas run backwards: J gives the achromatic response,
    // chroma and hue give a and b, and these give the three cone responses.
    double ac = vc.aw * std::pow(jNormalized, 1.0 / vc.c / vc.z);
    double p2 = ac / vc.nbb;
    double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11.0 * t * hCos + 108.0 * t * hSin);
    double a = gamma * hCos, b = gamma * hSin;
    double rA = (460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0;
    double gA = (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0;
    double bA = (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0;
    Vec3 linrgb = Mul(kLinrgbFromScaledDiscount,
                      {InverseChromaticAdaptation(rA), InverseChromaticAdaptation(gA), InverseChromaticAdaptation(bA)});
    if (linrgb[0] < 0 || linrgb[1] < 0 || linrgb[2] < 0) return 0;
    // The luminance this J really produces, to be compared with the wanted y.
    double fnj = kYFromLinrgb[0] * linrgb[0] + kYFromLinrgb[1] * linrgb[1] + kYFromLinrgb[2] * linrgb[2];
    if (fnj <= 0) return 0;
    // The fifth round takes what it has, even if the luminance is still further off than 0.002.
    if (round == 4 || std::abs(fnj - y) < 0.002) {
      // The small excess over 100 allows for rounding, and Delinearized clamps it away. The result
      // carries alpha 0xFF, so a real colour, even black, is never mistaken for the 0 that means
      // failure.
      if (linrgb[0] > 100.01 || linrgb[1] > 100.01 || linrgb[2] > 100.01) return 0;
      return ArgbFromLinrgb(linrgb);
    }
    // Treats luminance as growing with the square of J, which makes the slope 2 * fnj / j. With j
    // = 50, fnj = 20 and y = 18 the next J is 50 - 2 * 50 / 40 = 47.5.
    j = j - (fnj - y) * j / (2.0 * fnj);
  }
  return 0;
}

}  // namespace

// Brings an angle into one turn; fmod keeps the sign of its argument, so -50 stays -50 and then
// becomes 310.
double SanitizeDegrees(double degrees) {
  degrees = std::fmod(degrees, 360.0);
  return degrees < 0 ? degrees + 360.0 : degrees;
}

double YFromLstar(double lstar) { return 100.0 * LabInvF((lstar + 16.0) / 116.0); }
double LstarFromY(double y) { return 116.0 * LabF(y / 100.0) - 16.0; }
double LstarFromArgb(Argb argb) { return LstarFromY(XyzFromArgb(argb)[1]); }
// Equal components give a grey, and rounding to 8 bits means its L* is only close to the one asked
// for.
Argb ArgbFromLstar(double lstar) {
  int c = Delinearized(YFromLstar(lstar));
  return ArgbFromRgb(c, c, c);
}

Cam16 Cam16::FromArgb(Argb argb) {
  const ViewingConditions& vc = Standard();
  Vec3 rgbC = Mul(kXyzToCam16Rgb, XyzFromArgb(argb));
  Vec3 rgbA;
  for (int i = 0; i < 3; ++i) {
    double d = vc.rgbD[i] * rgbC[i];
    double af = std::pow(vc.fl * std::abs(d) / 100.0, 0.42);
    rgbA[i] = Signum(d) * 400.0 * af / (af + 27.13);
  }
  double a = (11.0 * rgbA[0] + -12.0 * rgbA[1] + rgbA[2]) / 11.0;
  double b = (rgbA[0] + rgbA[1] - 2.0 * rgbA[2]) / 9.0;
  double u = (20.0 * rgbA[0] + 20.0 * rgbA[1] + 21.0 * rgbA[2]) / 20.0;
  double p2 = (40.0 * rgbA[0] + 20.0 * rgbA[1] + rgbA[2]) / 20.0;
  // Hue is the direction of (a, b) and chroma grows with its length. For greys both are close to
  // 0, so the hue there is mostly rounding noise.
  double hue = SanitizeDegrees(std::atan2(b, a) * 180.0 / kPi);
  double ac = p2 * vc.nbb;
  double j = 100.0 * std::pow(ac / vc.aw, vc.c * vc.z);
  double huePrime = hue < 20.14 ? hue + 360.0 : hue;
  double eHue = 0.25 * (std::cos(huePrime * kPi / 180.0 + 2.0) + 3.8);
  double p1 = 50000.0 / 13.0 * eHue * vc.nc * vc.ncb;
  double t = p1 * std::hypot(a, b) / (u + 0.305);
  double alpha = std::pow(t, 0.9) * std::pow(1.64 - std::pow(0.29, vc.n), 0.73);
  return {hue, alpha * std::sqrt(j / 100.0), j};
}

Argb SolveHct(double hue, double chroma, double tone) {
  // Without chroma, or at the black and white ends, hue has no visible effect, and a grey of that
  // tone is returned before the solver divides by small numbers.
  if (chroma < 0.0001 || tone < 0.0001 || tone > 99.9999) return ArgbFromLstar(tone);
  double hueRadians = SanitizeDegrees(hue) / 180.0 * kPi;
  double y = YFromLstar(tone);
  if (Argb exact = FindResultByJ(hueRadians, chroma, y); exact != 0) return exact;
  return ArgbFromLinrgb(BisectToLimit(y, hueRadians));
}

// Hue, chroma and tone are measured from the final 8-bit colour, so after From() they can differ
// from the values asked for, with chroma much lower where sRGB cannot hold it.
Hct::Hct(Argb argb) : argb_(argb) {
  Cam16 cam = Cam16::FromArgb(argb);
  hue_ = cam.hue;
  chroma_ = cam.chroma;
  tone_ = LstarFromArgb(argb);
}

}  // namespace zelk::app::colour
