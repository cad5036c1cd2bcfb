/*
 * Computes one colour per letter from the model's mean angles and answers lookups from a table
 * built once. Each colour is set as lightness, chroma and hue in OKLab, brought into the sRGB
 * range, then rounded to 8 bits. The conversions in both directions go through linear light, where
 * the matrices apply.
 */
#include "pictures/Palette.h"

#include <cmath>
#include <cstdio>

#include "engine/Confo_Lett.h"

namespace quendle {
namespace {

double Linear_From_Srgb(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double Srgb_From_Linear(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }

// Linear sRGB of an OKLab colour.
void Linear_From_Oklab(const Oklab& c, double out[3]) {
  // The exponent is a whole number, so a negative base gives a negative cube and not NaN.
  const double l = std::pow(c.L + 0.3963377774 * c.a + 0.2158037573 * c.b, 3);
  const double m = std::pow(c.L - 0.1055613458 * c.a - 0.0638541728 * c.b, 3);
  const double s = std::pow(c.L - 0.0894841775 * c.a - 1.2914855480 * c.b, 3);
  out[0] = 4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s;
  out[1] = -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s;
  out[2] = -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s;
}

// The small tolerance keeps rounding errors from putting colours on the edge, such as pure white,
// outside.
bool In_Gamut(const double lin[3]) {
  for (int i = 0; i < 3; ++i)
    if (lin[i] < -1e-9 || lin[i] > 1 + 1e-9) return false;
  return true;
}

Letter_Colour Make_Colour(const double rgb[3]) {
  Letter_Colour colour;
  colour.r = static_cast<unsigned char>(std::lround(rgb[0] * 255));
  colour.g = static_cast<unsigned char>(std::lround(rgb[1] * 255));
  colour.b = static_cast<unsigned char>(std::lround(rgb[2] * 255));
  std::snprintf(colour.hex, sizeof colour.hex, "#%02x%02x%02x", colour.r, colour.g, colour.b);
  // Measured on the rounded channels, so the flag fits the colour actually shown.
  colour.dark = Oklab_From_Srgb(colour.r / 255.0, colour.g / 255.0, colour.b / 255.0).L < 0.62;
  return colour;
}

struct Palette_Table {
  Letter_Colour colour[18];  // 'A'..'Q', then 'R'
  Palette_Table() {
    const double kPi = 3.141592653589793;
    // H is the reference: its own difference is zero, which puts it at exactly 150 degrees.
    const double helix_torsion = Ori_mid[Ant_id['H' - 'A']][1];
    for (int a = 0; a < 17; ++a) {
      const double* mean = Ori_mid[Ant_id[a]];
      const double hue = 150 * kPi / 180 + (mean[1] - helix_torsion);
      // Mean bends averaging 0.82 give 0.30, 1.20 gives 0.575 and 1.58 gives 0.85.
      const double lightness = 0.30 + 0.55 * ((mean[0] + mean[2]) / 2 - 0.82) / 0.76;
      // The largest chroma up to 0.14 that stays in sRGB, by bisection.
      auto at = [&](double chroma) { return Oklab{lightness, chroma * std::cos(hue), chroma * std::sin(hue)}; };
      double lin[3];
      double chroma = 0.14;
      Linear_From_Oklab(at(chroma), lin);
      if (!In_Gamut(lin)) {
        // The upper end is known not to fit, and the lower end moves only to chromas that do.
        // Forty halvings shrink the gap to about 1e-13, and the lower end is the one taken.
        double lo = 0, hi = chroma;
        for (int step = 0; step < 40; ++step) {
          const double mid = (lo + hi) / 2;
          Linear_From_Oklab(at(mid), lin);
          (In_Gamut(lin) ? lo : hi) = mid;
        }
        chroma = lo;
      }
      double rgb[3];
      Srgb_From_Oklab(at(chroma), rgb);
      colour[a] = Make_Colour(rgb);
    }
    double grey[3];
    // With a and b both zero there is no hue, only a light grey.
    Srgb_From_Oklab(Oklab{0.93, 0, 0}, grey);
    colour[17] = Make_Colour(grey);
  }
};

}  // namespace

Oklab Oklab_From_Srgb(double r, double g, double b) {
  r = Linear_From_Srgb(r);
  g = Linear_From_Srgb(g);
  b = Linear_From_Srgb(b);
  const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return Oklab{0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
               1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
               0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

bool Srgb_From_Oklab(const Oklab& c, double rgb[3]) {
  double lin[3];
  Linear_From_Oklab(c, lin);
  const bool inside = In_Gamut(lin);
  for (int i = 0; i < 3; ++i) {
    // Clamping keeps the channels in 0..1, so that scaling by 255 fits a byte.
    const double v = lin[i] < 0 ? 0 : lin[i] > 1 ? 1 : lin[i];
    rgb[i] = Srgb_From_Linear(v);
  }
  return inside;
}

const Letter_Colour& Colour_Of_Letter(char letter) {
  // Built on the first call, which C++ makes safe between threads; the returned reference stays
  // valid until static objects are destroyed at exit.
  static const Palette_Table table;
  const int a = letter - 'A';
  // Bytes below 'A' give a negative index and lower-case letters one above 16, so both end at the
  // grey entry.
  return table.colour[a >= 0 && a < 17 ? a : 17];
}

}  // namespace quendle
